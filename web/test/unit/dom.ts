// A DOM for the component tests in node (happy-dom), put where Preact looks
// for it: the global document and window.

import { Window } from 'happy-dom';

export function installDom(): Window {
  const win = new Window({ url: 'http://localhost/' });
  const g = globalThis as Record<string, unknown>;
  g.window = win;
  g.document = win.document;
  for (const name of ['Node', 'Element', 'HTMLElement', 'Text', 'Event', 'KeyboardEvent', 'MouseEvent', 'localStorage'])
    g[name] = (win as unknown as Record<string, unknown>)[name];
  return win;
}
