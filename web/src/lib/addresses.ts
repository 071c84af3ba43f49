// The one reader of address lists on the page: what the user types or pastes
// into a recipient field, and the sender and recipient texts of a stored
// message when a reply is seeded from them. The back end takes bare
// addresses only ("local@domain", as between the brackets of RCPT TO), so the
// reader finds the address of every mailbox and checks it as the back end
// will, and the form refuses bad ones before anything is sent.
//
// What it reads: mailboxes separated by ",", ";", their full-width forms or
// white space; display names of several words, quoted ("Li, Wei") or with
// encoded words; an address in angle brackets after its name; a bare
// address; a quoted local part ("john doe"@example.org); a comment after an
// address; groups ("Team: a@example.org, b@example.org;"), whose name is
// dropped. Words without "@" beside an address in one part of the list are
// taken for its name and left out; a part that holds only such words
// ("not an address", "user01") is named as a bad address, so that nothing
// typed as a recipient is dropped without a word.

export interface Mailbox {
  // The bare address as it goes to the back end.
  address: string;
  // The display name, encoded words decoded; empty without one.
  name: string;
}

export interface AddressList {
  mailboxes: Mailbox[];
  // What looked like an address (an "@" or angle brackets) but is none, as typed.
  bad: string[];
}

type Token =
  | { kind: 'word'; raw: string; text: string; at: boolean }
  | { kind: 'angle'; raw: string; inner: string }
  | { kind: 'comment'; text: string }
  | { kind: 'sep'; char: string }
  | { kind: 'colon' };

const SEPARATORS = new Set([',', ';', '，', '；']);
const isSpace = (c: string) => c === ' ' || c === '\t' || c === '\r' || c === '\n' || c === '\u3000' || c === '\u00a0';

// Reads a quoted string starting at text[i] === '"'; answers its value and
// the index after the closing quote (the end of the text when unclosed).
function readQuoted(text: string, i: number): { value: string; end: number } {
  let value = '';
  let j = i + 1;
  while (j < text.length && text[j] !== '"') {
    if (text[j] === '\\' && j + 1 < text.length) j++;
    value += text[j];
    j++;
  }
  return { value, end: Math.min(j + 1, text.length) };
}

function tokenize(text: string): Token[] {
  const tokens: Token[] = [];
  let raw = '';
  let shown = '';
  let at = false;
  const endWord = () => {
    if (raw !== '') tokens.push({ kind: 'word', raw, text: shown, at });
    raw = '';
    shown = '';
    at = false;
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i]!;
    if (isSpace(c)) {
      endWord();
      i++;
    } else if (SEPARATORS.has(c)) {
      endWord();
      tokens.push({ kind: 'sep', char: c });
      i++;
    } else if (c === '<') {
      endWord();
      const close = text.indexOf('>', i + 1);
      const end = close < 0 ? text.length : close;
      tokens.push({ kind: 'angle', raw: text.slice(i, close < 0 ? end : end + 1), inner: text.slice(i + 1, end) });
      i = close < 0 ? end : end + 1;
    } else if (c === '(') {
      endWord();
      let depth = 0;
      let j = i;
      let inner = '';
      for (; j < text.length; j++) {
        const d = text[j]!;
        if (d === '\\' && j + 1 < text.length) {
          inner += text[++j];
          continue;
        }
        if (d === '(') depth++;
        else if (d === ')') depth--;
        if (depth === 0) break;
        if (!(d === '(' && depth === 1)) inner += d;
      }
      tokens.push({ kind: 'comment', text: inner.trim() });
      i = j + 1;
    } else if (c === '"') {
      const q = readQuoted(text, i);
      raw += text.slice(i, q.end);
      shown += q.value;
      i = q.end;
    } else if (c === '[' && at) {
      // An address literal: its colons and dots are part of the domain.
      const close = text.indexOf(']', i);
      const end = close < 0 ? text.length : close + 1;
      raw += text.slice(i, end);
      shown += text.slice(i, end);
      i = end;
    } else if (c === ':') {
      endWord();
      tokens.push({ kind: 'colon' });
      i++;
    } else {
      if (c === '@') at = true;
      raw += c;
      shown += c;
      i++;
    }
  }
  endWord();
  return tokens;
}

const utf8 = new TextEncoder();
const bytes = (s: string) => utf8.encode(s).length;

// Text that cannot be written as UTF-8.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
// Dot-separated runs of the allowed characters, UTF-8 beyond ASCII included.
const LOCAL_DOT_ATOM = /^[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~\u0080-\u{10FFFF}]+(?:\.[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~\u0080-\u{10FFFF}]+)*$/u;
const DOMAIN_DOT_ATOM = /^[A-Za-z0-9\-\u0080-\u{10FFFF}]+(?:\.[A-Za-z0-9\-\u0080-\u{10FFFF}]+)*$/u;

function isQuotedLocal(text: string): boolean {
  if (text.length < 2 || !text.startsWith('"') || !text.endsWith('"')) return false;
  for (let i = 1; i + 1 < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x20 || code === 0x7f || text[i] === '"') return false;
    if (text[i] === '\\') {
      if (++i + 1 >= text.length) return false;
      const next = text.charCodeAt(i);
      if (next < 0x20 || next === 0x7f) return false;
    }
  }
  return true;
}

function isDomain(text: string): boolean {
  if (text.length >= 2 && text.startsWith('[') && text.endsWith(']'))
    return text.length > 2 && /^[A-Za-z0-9.:]*$/.test(text.slice(1, -1));
  if (!DOMAIN_DOT_ATOM.test(text)) return false;
  return text.split('.').every((label) => bytes(label) <= 63 && !label.startsWith('-') && !label.endsWith('-'));
}

// Whether the text is one bare address as the back end accepts it: a
// dot-atom or quoted local part of at most 64 bytes, "@", a domain of
// labels or an address literal, at most 254 bytes in all; UTF-8 allowed.
export function isBareAddress(text: string): boolean {
  if (text === '' || bytes(text) > 254) return false;
  const at = text.lastIndexOf('@');
  if (at <= 0 || at === text.length - 1) return false;
  const local = text.slice(0, at);
  const domain = text.slice(at + 1);
  if (bytes(local) > 64 || LONE_SURROGATE.test(text)) return false;
  return (LOCAL_DOT_ATOM.test(local) || isQuotedLocal(local)) && isDomain(domain);
}

// RFC 2047 encoded words ("=?charset?B|Q?text?="); a word that cannot be
// decoded stays as it is. White space between two encoded words goes.
export function decodeEncodedWords(text: string): string {
  if (!text.includes('=?')) return text;
  const word = /=\?([^?\s]+)\?([BbQq])\?([^?\s]*)\?=/g;
  const decodeOne = (charset: string, enc: string, data: string): string | null => {
    try {
      let raw: Uint8Array;
      if (enc === 'B' || enc === 'b') {
        const bin = atob(data);
        raw = Uint8Array.from(bin, (ch) => ch.charCodeAt(0));
      } else {
        const out: number[] = [];
        for (let i = 0; i < data.length; i++) {
          const ch = data[i]!;
          if (ch === '_') out.push(0x20);
          else if (ch === '=' && /^[0-9A-Fa-f]{2}$/.test(data.slice(i + 1, i + 3))) {
            out.push(parseInt(data.slice(i + 1, i + 3), 16));
            i += 2;
          } else out.push(ch.charCodeAt(0) & 0xff);
        }
        raw = Uint8Array.from(out);
      }
      return new TextDecoder(charset.split('*')[0]!.trim(), { fatal: false }).decode(raw);
    } catch {
      return null;
    }
  };
  return text
    .replace(/(\?=)\s+(=\?)/g, '$1$2')
    .replace(word, (whole, charset: string, enc: string, data: string) => decodeOne(charset, enc, data) ?? whole);
}

// One mailbox as a recipient field shows it: the name quoted when it holds
// a character that would split or group it.
export function formatMailbox(m: Mailbox): string {
  if (m.name === '' || m.name === m.address) return m.address;
  const name = /[",;:<>()@\[\]\\，；]/.test(m.name) ? `"${m.name.replace(/(["\\])/g, '\\$1')}"` : m.name;
  return `${name} <${m.address}>`;
}

// Reads an address list. Repeats of an address (ignoring letter case) are
// kept once, the first one.
export function parseAddressList(text: string): AddressList {
  const tokens = tokenize(text);
  const mailboxes: Mailbox[] = [];
  const bad: string[] = [];
  const seen = new Set<string>();

  const add = (address: string, name: string, raw: string) => {
    if (!isBareAddress(address)) {
      bad.push(raw);
      return;
    }
    const key = address.toLowerCase();
    if (seen.has(key)) return;
    seen.add(key);
    mailboxes.push({ address, name: decodeEncodedWords(name).trim() });
  };

  // Words since the last mailbox ended, and the plain words of a segment
  // that ended at a comma without an address: a display name with a comma
  // that nobody quoted ("Li, Wei <li@example.org>").
  let pending: Extract<Token, { kind: 'word' }>[] = [];
  let carried: string[] = [];

  const flushBare = () => {
    for (const w of pending) if (w.at) add(w.raw, '', w.raw);
    const plain = pending.filter((w) => !w.at);
    const hadAddress = pending.some((w) => w.at);
    pending = [];
    return { plain, hadAddress };
  };
  // Words that are no one's name and hold no address.
  const refuseStray = (plain: Extract<Token, { kind: 'word' }>[]) => {
    if (plain.length > 0) bad.push(plain.map((w) => w.raw).join(' '));
  };

  for (let i = 0; i < tokens.length; i++) {
    const tok = tokens[i]!;
    switch (tok.kind) {
      case 'word':
        pending.push(tok);
        break;
      case 'comment': {
        // "a@example.org (Alice)": the comment names the address before it.
        const prev = pending[pending.length - 1];
        if (prev?.at && pending.length === 1 && tok.text !== '') {
          add(prev.raw, tok.text, prev.raw);
          pending = [];
        }
        break;
      }
      case 'angle': {
        let nameWords = pending;
        // Bare addresses typed before the name belong to nobody's name; an
        // address right before the brackets is the name ("a@x <a@x>").
        const lastAt = pending.reduce((k, w, idx) => (w.at && idx < pending.length - 1 ? idx : k), -1);
        if (lastAt >= 0) {
          for (const w of pending.slice(0, lastAt + 1)) if (w.at) add(w.raw, '', w.raw);
          nameWords = pending.slice(lastAt + 1);
        }
        const own = nameWords.map((w) => w.text).join(' ');
        const name = [...carried, ...(own ? [own] : [])].join(', ');
        const inner = tok.inner.trim().replace(/^mailto:/i, '');
        add(inner, name, nameWords.length > 0 ? `${nameWords.map((w) => w.raw).join(' ')} ${tok.raw}` : tok.raw);
        pending = [];
        carried = [];
        break;
      }
      case 'colon':
        // A group's name: dropped, its members follow.
        pending = [];
        carried = [];
        break;
      case 'sep': {
        const { plain, hadAddress } = flushBare();
        const nextIsAngleSegment = (() => {
          for (let j = i + 1; j < tokens.length; j++) {
            const n = tokens[j]!;
            if (n.kind === 'angle') return true;
            if (n.kind === 'sep' || n.kind === 'colon' || (n.kind === 'word' && n.at)) return false;
          }
          return false;
        })();
        const carry = !hadAddress && plain.length > 0 && (tok.char === ',' || tok.char === '，') && nextIsAngleSegment;
        if (!hadAddress && !carry) refuseStray(plain);
        carried = carry ? [...carried, plain.map((w) => w.text).join(' ')] : [];
        break;
      }
    }
  }
  const last = flushBare();
  if (!last.hadAddress) refuseStray(last.plain);
  return { mailboxes, bad };
}

// The bare addresses of a list, in order.
export const addressesOf = (list: AddressList) => list.mailboxes.map((m) => m.address);
