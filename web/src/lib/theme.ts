// The theme tokens and how a theme is applied: every token becomes a custom
// property on the document element, which the style sheet reads.

import { readStored, writeStored, type Theme } from './storage';

const COLORS = {
  light: {
    bg: '#f5f7fa',
    surface: '#ffffff',
    surfaceAlt: '#eef2f7',
    primary: '#2563eb',
    primaryHover: '#1d4ed8',
    accent: '#0ea5e9',
    success: '#16a34a',
    warning: '#d97706',
    danger: '#dc2626',
    text: '#1f2937',
    textSecondary: '#6b7280',
    border: '#d1d5db',
    unreadBadge: '#2563eb',
  },
  dark: {
    bg: '#111827',
    surface: '#1f2937',
    surfaceAlt: '#273449',
    primary: '#60a5fa',
    primaryHover: '#93c5fd',
    accent: '#38bdf8',
    success: '#4ade80',
    warning: '#fbbf24',
    danger: '#f87171',
    text: '#e5e7eb',
    textSecondary: '#9ca3af',
    border: '#374151',
    unreadBadge: '#60a5fa',
  },
} as const satisfies Record<Theme, Record<string, string>>;

const FONT_SIZES = { xs: '12px', sm: '13px', base: '14px', lg: '16px', title: '18px', page: '22px' };
const SPACING = {
  unit: '4px',
  xs: '4px',
  sm: '8px',
  md: '12px',
  lg: '16px',
  xl: '24px',
  listRowHeight: '44px',
  sidebarWidth: '220px',
  threadListWidth: '320px',
};
const RADII = { sm: '4px', md: '6px', lg: '10px', pill: '9999px' };

export const PRESET_COLORS: readonly string[] = ['#2563eb', '#0ea5e9', '#16a34a', '#d97706', '#dc2626', '#7c3aed'];

// surfaceAlt -> surface-alt
const kebab = (name: string) => name.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);

const COLOR_PATTERN = /^#[0-9a-fA-F]{6}$/;

let customPrimary: string | null = (() => {
  const stored = readStored('orvan.customPrimary');
  return stored !== null && COLOR_PATTERN.test(stored) ? stored : null;
})();

export function getCustomPrimary(): string | null {
  return customPrimary;
}

// Keeps only "#" and six hexadecimal digits; anything else removes the colour.
export function setCustomPrimary(color: string | null): void {
  customPrimary = color !== null && COLOR_PATTERN.test(color) ? color : null;
  writeStored('orvan.customPrimary', customPrimary);
}

export function hoverShade(color: string, theme: Theme): string {
  const channels = [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16));
  return (
    '#' +
    channels
      .map((c) => (theme === 'dark' ? Math.round(c + (255 - c) * 0.18) : Math.round(c * (1 - 0.16))))
      .map((c) => Math.min(255, Math.max(0, c)).toString(16).padStart(2, '0'))
      .join('')
  );
}

export function themeProperties(theme: Theme, custom: string | null = customPrimary): Record<string, string> {
  const props: Record<string, string> = {};
  for (const [name, value] of Object.entries(COLORS[theme])) props[`--c-${kebab(name)}`] = value;
  for (const [name, value] of Object.entries(FONT_SIZES)) props[`--fs-${kebab(name)}`] = value;
  for (const [name, value] of Object.entries(SPACING)) props[`--sp-${kebab(name)}`] = value;
  for (const [name, value] of Object.entries(RADII)) props[`--r-${kebab(name)}`] = value;
  props['--c-bg-deep'] = COLORS[theme].bg;
  if (custom) {
    props['--c-primary'] = custom;
    props['--c-unread-badge'] = custom;
    props['--c-primary-hover'] = hoverShade(custom, theme);
  }
  return props;
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  for (const [name, value] of Object.entries(themeProperties(theme))) root.style.setProperty(name, value);
  root.dataset.theme = theme;
}
