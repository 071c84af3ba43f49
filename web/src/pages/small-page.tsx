// What the three small pages share: the error capture, the root element and
// the colour scheme the web view reports at load (not followed afterwards).

import { render, type ComponentChild } from 'preact';
import { installErrorCapture } from '../lib/error-log';

export function prefersDark(): boolean {
  try {
    return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  } catch {
    return false;
  }
}

export function setDocumentTheme(dark: boolean): void {
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}

export function mountSmallPage(app: ComponentChild): void {
  installErrorCapture();
  const root = document.getElementById('root');
  if (!root) throw new Error('Orvan: #root 节点缺失');
  render(app, root);
}
