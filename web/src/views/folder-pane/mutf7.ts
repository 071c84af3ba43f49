// Folder names as IMAP servers send them: modified UTF-7, where "&" starts a
// run of base64 (with "," for "/") of UTF-16 code units, ended by "-", and
// "&-" stands for "&". A run that does not decode, or has no closing dash,
// is kept as it is.

function decodeRun(run: string): string | null {
  if (!/^[A-Za-z0-9+,]*$/.test(run)) return null;
  let b64 = run.replace(/,/g, '/');
  while (b64.length % 4 !== 0) b64 += '=';
  let bytes: string;
  try {
    bytes = atob(b64);
  } catch {
    return null;
  }
  if (bytes.length % 2 !== 0) return null;
  let out = '';
  for (let i = 0; i < bytes.length; i += 2) out += String.fromCharCode((bytes.charCodeAt(i) << 8) | bytes.charCodeAt(i + 1));
  return out;
}

export function decodeMutf7(name: string): string {
  let out = '';
  let i = 0;
  while (i < name.length) {
    const amp = name.indexOf('&', i);
    if (amp < 0) {
      out += name.slice(i);
      break;
    }
    out += name.slice(i, amp);
    const dash = name.indexOf('-', amp + 1);
    if (dash < 0) {
      out += name.slice(amp);
      break;
    }
    if (dash === amp + 1) {
      out += '&';
      i = dash + 1;
      continue;
    }
    const decoded = decodeRun(name.slice(amp + 1, dash));
    if (decoded === null) {
      // The rest, from this "&" on, is copied unchanged.
      out += name.slice(amp);
      break;
    }
    out += decoded;
    i = dash + 1;
  }
  return out;
}
