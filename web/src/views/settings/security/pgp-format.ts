// How the OpenPGP card writes fingerprints, file names and its errors.

export const PGP_ERROR_LIMIT = 120;
export const MIN_PASSPHRASE = 8;

// A 40-character fingerprint in upper case, in ten groups of four; any other
// length as stored.
export function formatFingerprint(fp: string): string {
  if (fp.length !== 40) return fp;
  return fp.toUpperCase().replace(/(.{4})(?!$)/g, '$1 ');
}

export const secretKeyFileName = (email: string) => `orvan-secret-${email}.asc`;
export const publicKeyFileName = (email: string) => `orvan-public-${email}.asc`;

// An address as the card sends it: trimmed and in lower case.
export const normalAddress = (text: string) => text.trim().toLowerCase();
