// Small readings of header texts shared by the views.

// Texts longer than this are cut where a single line shows them (a subject
// of 100 KB must not cost the list a layout of 100 KB per row).
export const LINE_TEXT_MAX = 300;

export function lineText(value: unknown, max = LINE_TEXT_MAX): string {
  const text = typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value);
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

// The name of a sender text "Name <address>", else the text itself.
export function senderName(fromText: unknown): string {
  const text = typeof fromText === 'string' ? fromText.trim() : '';
  const m = /^"?([^"<]*?)"?\s*<[^>]*>$/.exec(text);
  const name = m?.[1]?.trim();
  return name ? name : text;
}

// The address inside the first pair of angle brackets, else the whole text,
// trimmed.
export function senderAddress(fromText: unknown): string {
  const text = typeof fromText === 'string' ? fromText : '';
  const open = text.indexOf('<');
  const close = open >= 0 ? text.indexOf('>', open + 1) : -1;
  return (open >= 0 && close > open ? text.slice(open + 1, close) : text).trim();
}

// The sender's domain: the text after the address's first "@" up to any
// further "@", lower-cased; empty without an "@".
export function senderDomain(fromText: unknown): string {
  const address = senderAddress(fromText);
  const at = address.indexOf('@');
  if (at < 0) return '';
  return address.slice(at + 1).split('@')[0]!.toLowerCase();
}

// Recipients split at latin and full-width commas and semicolons.
export function splitRecipients(text: unknown): string[] {
  return String(text ?? '')
    .split(/[,，;；]/)
    .map((r) => r.trim())
    .filter((r) => r !== '');
}
