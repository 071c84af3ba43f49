// What the compose form starts from and what it hands to the back end: the
// seeds of a reply, a reply to all and a forward, the quoted original, the
// signature, the recipient fields read into address lists, attachment types
// and sizes, and the local date-time text of the schedule field.

import { addressesOf, formatMailbox, parseAddressList, type Mailbox } from './addresses';
import type { AttachmentDto, ComposeDto, Id, MessageDto } from './types';

export type ComposeMode = 'reply' | 'replyAll' | 'forward';

export interface ComposeSeed {
  accountId: Id;
  to: string[];
  subject: string;
  quote: string;
  mode?: ComposeMode;
  sourceMessageId?: Id;
  sourceAttachments?: AttachmentDto[];
  // The message a reply answers: the back end names it and its
  // conversation in the reply's headers, so that the reply joins it.
  inReplyTo?: Id;
}

export interface AttachmentItem {
  filename: string;
  mimeType: string;
  dataB64: string;
}

// Everything the form holds; a form put away by Escape is kept as this.
export interface ComposeFormState {
  accountId: Id;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  showCcBcc: boolean;
  attachments: AttachmentItem[];
  bringSource: boolean;
  encrypt: boolean;
  scheduleAt: string;
  seed: ComposeSeed | null;
}

export const QUOTE_HEADER = '---- 引用原文 ----';

export function quoteBody(text: string): string {
  return `\n\n${QUOTE_HEADER}\n${text.split(/\r?\n/).map((line) => `> ${line}`).join('\n')}`;
}

// "Re: " before the subject, unless it already starts with that prefix: a
// long exchange keeps one.
function prefixed(prefix: 'Re:' | 'Fw:', subject: string | null, alike: RegExp): string {
  const s = (subject ?? '').trim();
  if (s === '') return prefix;
  return alike.test(s) ? s : `${prefix} ${s}`;
}

const mailboxesOf = (text: string): Mailbox[] => parseAddressList(text).mailboxes;

// The sender as the To field shows it; a sender text without any address
// is kept as it is, so the user sees what the message named.
function senderField(fromText: string): string[] {
  const found = mailboxesOf(fromText);
  if (found.length > 0) return found.map(formatMailbox);
  return fromText.trim() === '' ? [] : [fromText.trim()];
}

function seedOf(record: MessageDto, mode: ComposeMode, to: string[], subject: string): ComposeSeed {
  return {
    accountId: record.accountId,
    to,
    subject,
    quote: quoteBody(record.bodyText ?? ''),
    mode,
    sourceMessageId: record.id,
    sourceAttachments: record.attachments ?? [],
    // A forward starts a conversation of its own.
    ...(mode === 'forward' ? {} : { inReplyTo: record.id }),
  };
}

export function replySeed(record: MessageDto): ComposeSeed {
  return seedOf(record, 'reply', senderField(record.fromText), prefixed('Re:', record.subject, /^re\s*:/i));
}

// The sender and every recipient, read as address lists (a name with a
// comma stays one recipient), without the accounts' own addresses and
// without repeats, ignoring letter case.
export function replyAllSeed(record: MessageDto, ownAddresses: readonly string[]): ComposeSeed {
  const own = new Set(ownAddresses.map((a) => a.trim().toLowerCase()));
  const seen = new Set<string>();
  const to: string[] = [];
  for (const m of [...mailboxesOf(record.fromText), ...mailboxesOf(record.recipients ?? '')]) {
    const key = m.address.toLowerCase();
    if (own.has(key) || seen.has(key)) continue;
    seen.add(key);
    to.push(formatMailbox(m));
  }
  return seedOf(record, 'replyAll', to, prefixed('Re:', record.subject, /^re\s*:/i));
}

export function forwardSeed(record: MessageDto): ComposeSeed {
  return seedOf(record, 'forward', [], prefixed('Fw:', record.subject, /^fwd?\s*:/i));
}

// The signature below the user's text and above the quoted original, after
// the usual "-- " line that mail programs recognise. No signature: the body
// is the quote alone.
export function initialBody(seed: ComposeSeed | null, signature: string): string {
  const quote = seed ? `${seed.quote}\n` : '';
  const sig = signature.replace(/\s+$/, '');
  if (sig.trim() === '') return quote;
  return `\n\n-- \n${sig}${quote}`;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

// The local date-time text of a schedule field: "2026-12-15T18:05".
export function localDateTimeText(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// Unix milliseconds of such a text in local time; NaN when it is none.
export function parseLocalDateTime(text: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(text.trim());
  if (!m) return NaN;
  const [y, mo, d, h, mi] = m.slice(1).map(Number) as [number, number, number, number, number];
  const date = new Date(y, mo - 1, d, h, mi);
  // 2026-02-30 rolls over into March: not a valid time.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return NaN;
  return date.getTime();
}

// Now plus an hour, seconds cut.
export function defaultScheduleText(now: number = Date.now()): string {
  return localDateTimeText(now + 3_600_000);
}

const MIME_TYPES: Readonly<Record<string, string>> = {
  txt: 'text/plain',
  md: 'text/plain',
  csv: 'text/csv',
  html: 'text/html',
  htm: 'text/html',
  pdf: 'application/pdf',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
  flac: 'audio/flac',
  mp4: 'video/mp4',
  mkv: 'video/x-matroska',
  avi: 'video/x-msvideo',
  mov: 'video/quicktime',
  zip: 'application/zip',
  rar: 'application/vnd.rar',
  '7z': 'application/x-7z-compressed',
  gz: 'application/gzip',
  tar: 'application/x-tar',
  doc: 'application/msword',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  xls: 'application/vnd.ms-excel',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  ppt: 'application/vnd.ms-powerpoint',
  pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  eml: 'message/rfc822',
  json: 'application/json',
  xml: 'application/xml',
};

export function mimeTypeOf(filename: string): string {
  const dot = filename.lastIndexOf('.');
  if (dot < 0) return 'application/octet-stream';
  const ext = filename.slice(dot + 1).toLowerCase();
  return Object.hasOwn(MIME_TYPES, ext) ? MIME_TYPES[ext]! : 'application/octet-stream';
}

// The bytes a base64 text of this length stands for (its padding unknown).
export function decodedSize(b64: string): number {
  return Math.max(0, Math.floor(0.75 * b64.length) - 2);
}

// One envelope holds at most this many recipients; the back end refuses more.
export const MAX_RECIPIENTS = 500;

export interface ReadRecipients {
  to: string[];
  cc: string[];
  bcc: string[];
  bad: string[];
  count: number;
}

// The three fields as the back end takes them: bare addresses, an address
// named in an earlier field not repeated in a later one.
export function readRecipients(to: string, cc: string, bcc: string): ReadRecipients {
  const seen = new Set<string>();
  const bad: string[] = [];
  const read = (text: string) => {
    const list = parseAddressList(text);
    bad.push(...list.bad);
    return addressesOf(list).filter((a) => {
      const key = a.toLowerCase();
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
  };
  const out = { to: read(to), cc: read(cc), bcc: read(bcc) };
  return { ...out, bad, count: out.to.length + out.cc.length + out.bcc.length };
}

export function composeDto(
  form: Pick<ComposeFormState, 'accountId' | 'subject' | 'body' | 'encrypt' | 'seed'>,
  recipients: Pick<ReadRecipients, 'to' | 'cc' | 'bcc'>,
  scheduledAt: number | null,
): ComposeDto {
  const subject = form.subject.trim() === '' ? null : form.subject;
  return {
    accountId: form.accountId,
    identityId: null,
    to: recipients.to,
    cc: recipients.cc,
    bcc: recipients.bcc,
    subject,
    bodyText: form.body,
    ...(scheduledAt === null ? {} : { scheduledAt }),
    encrypt: form.encrypt,
    ...(form.seed?.inReplyTo === undefined ? {} : { inReplyTo: form.seed.inReplyTo }),
  };
}

// The form as a draft keeps it: its recipients as read, no schedule.
export function draftDto(form: ComposeFormState): ComposeDto {
  return composeDto(form, readRecipients(form.to, form.cc, form.bcc), null);
}
