// The page's local storage under its "orvan." keys. Storage can be missing,
// full or refused (a private profile): reads then give null and writes do
// nothing, so a page never fails over a setting.

export function readStored(key: string): string | null {
  try {
    const value = globalThis.localStorage?.getItem(key);
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string | null): void {
  try {
    if (value === null) globalThis.localStorage?.removeItem(key);
    else globalThis.localStorage?.setItem(key, value);
  } catch {
    // Ignored: the setting lives on for this page only.
  }
}

export type Theme = 'light' | 'dark';

// "dark" means dark; anything else, or nothing readable, means light.
export function storedTheme(): Theme {
  return readStored('orvan.theme') === 'dark' ? 'dark' : 'light';
}
