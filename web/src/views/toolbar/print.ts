// Printing the open message: a small document of its own (subject, sender,
// recipients, time, size, then the body), written into an invisible frame
// that prints and goes away.

import { api } from '../../lib/api';
import { actions } from '../../lib/store';
import { objectAnswer } from '../../lib/store/checks';
import type { Theme } from '../../lib/storage';
import type { MessageViewDto } from '../../lib/types';

export const PRINT_FRAME_CLASS = 'print-frame';
const REMOVE_AFTER_MS = 1000;

// The header texts go into the document as text: the characters that would
// make markup are taken out.
const strip = (text: string) => text.replace(/[<>&]/g, '');

function localDateTime(ms: number): string {
  const d = new Date(ms);
  if (!Number.isFinite(d.getTime())) return '';
  return d.toLocaleString('zh-CN', { hour12: false });
}

// The body: the sanitised HTML, else the plain-text page's body.
function bodyHtml(view: MessageViewDto): string {
  if (typeof view.safeHtml === 'string' && view.safeHtml !== '') return view.safeHtml;
  const doc = new DOMParser().parseFromString(String(view.plainHtml ?? ''), 'text/html');
  return doc.body.innerHTML;
}

export function printDocument(view: MessageViewDto, theme: Theme): string {
  const r = view.record;
  const subject = strip(r.subject && r.subject.trim() !== '' ? r.subject : '(无主题)');
  const colour = theme === 'dark' ? '#e5e7eb' : '#1f2937';
  return [
    '<!doctype html><html><head><meta charset="utf-8">',
    `<title>${subject}</title>`,
    '<style>',
    `body{font-family:'Segoe UI','Microsoft YaHei',sans-serif;color:${colour};margin:32px}`,
    '.meta{font-size:13px;border-collapse:collapse}.meta td{padding:2px 8px 2px 0}.meta td:first-child{color:#6b7280}',
    'img{max-width:100%}',
    '</style></head><body>',
    `<h1>${subject}</h1>`,
    '<table class="meta">',
    `<tr><td>发件人:</td><td>${strip(r.fromText ?? '')}</td></tr>`,
    `<tr><td>收件人:</td><td>${strip(r.recipients ?? '')}</td></tr>`,
    `<tr><td>时间:</td><td>${localDateTime(Number(r.receivedAt))}</td></tr>`,
    `<tr><td>大小:</td><td>${Number(r.totalSize) || 0} B</td></tr>`,
    '</table><hr>',
    bodyHtml(view),
    '</body></html>',
  ].join('');
}

export async function printMessage(messageId: number, theme: Theme): Promise<void> {
  try {
    const view = objectAnswer<MessageViewDto>('get_message', await api.getMessage(messageId));
    const frame = document.createElement('iframe');
    frame.className = PRINT_FRAME_CLASS;
    // The page may write into it and print it; nothing in it runs.
    frame.setAttribute('sandbox', 'allow-same-origin allow-modals');
    frame.setAttribute('aria-hidden', 'true');
    Object.assign(frame.style, { position: 'fixed', right: '0', bottom: '0', width: '0', height: '0', border: '0' });
    document.body.appendChild(frame);
    const doc = frame.contentDocument;
    if (!doc) throw new Error('打印框架不可用');
    doc.open();
    doc.write(printDocument(view, theme));
    doc.close();
    const go = () => {
      try {
        frame.contentWindow?.focus();
        frame.contentWindow?.print();
      } finally {
        setTimeout(() => frame.remove(), REMOVE_AFTER_MS);
      }
    };
    if (doc.readyState === 'complete') go();
    else frame.addEventListener('load', go, { once: true });
  } catch (e) {
    actions().showError(e);
  }
}

