// The calling window's own operations, through the framework's commands.

import { invoke } from './bridge';

const call = (cmd: string) => invoke(cmd).then(() => undefined);

export const currentWindow = {
  minimize: () => call('window:minimize'),
  toggleMaximize: () => call('window:toggle_maximize'),
  close: () => call('window:close'),
  startDragging: () => call('window:start_dragging'),
  show: () => call('window:show'),
  setFocus: () => call('window:set_focus'),
  isVisible: () => invoke('window:is_visible').then((v) => v === true),
  isMaximized: () => invoke('window:is_maximized').then((v) => v === true),
  // The page follows the window's size through the DOM's resize event.
  onResized(handler: () => void): () => void {
    window.addEventListener('resize', handler);
    return () => window.removeEventListener('resize', handler);
  },
};

export function appVersion(): Promise<string> {
  return invoke('app:version').then((v) => (typeof v === 'string' ? v : String(v)));
}

export const notifications = {
  isPermissionGranted: () => invoke('notification:is_permission_granted').then((v) => v === true),
  requestPermission: () =>
    invoke('notification:request_permission').then((v) => (typeof v === 'string' ? v : 'denied')),
  notify: (title: string, body: string) =>
    invoke('notification:notify', { title, body }).then(() => undefined),
};
