// The two logo pictures, for light and dark backgrounds, as data URLs: an
// envelope whose flap forms the "O" of the name.

function logo(plate: string, paper: string, ink: string): string {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">` +
    `<rect x="2" y="2" width="60" height="60" rx="14" fill="${plate}"/>` +
    `<rect x="12" y="19" width="40" height="28" rx="4" fill="${paper}"/>` +
    `<path d="M13 21 L32 35 L51 21" fill="none" stroke="${ink}" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/>` +
    `<circle cx="32" cy="35" r="4.2" fill="${ink}"/>` +
    `</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

export const LOGO_LIGHT = logo('#C62828', '#ffffff', '#C62828');
export const LOGO_DARK = logo('#EF5350', '#1b1f27', '#EF5350');

export function logoFor(dark: boolean): string {
  return dark ? LOGO_DARK : LOGO_LIGHT;
}
