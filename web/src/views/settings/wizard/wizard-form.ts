// The account wizard's form and what it sends. Field texts go out as typed:
// hosts, the address and the secret are not trimmed, so the back end sees
// (and refuses) exactly what the user entered.

import { isBareAddress } from '../../../lib/addresses';
import { PRESET_COLORS } from '../../../lib/theme';
import type { AccountConfigDto, ConnTestInput } from '../../../lib/types';
import { preset, type PresetKey } from './presets';

export type Security = 'tls' | 'starttls' | 'none';
export type AuthType = 'app_password' | 'password' | 'oauth2';

export interface WizardForm {
  preset: PresetKey;
  displayName: string;
  email: string;
  authType: AuthType;
  secret: string;
  imapHost: string;
  imapPort: string;
  smtpHost: string;
  smtpPort: string;
  security: Security;
  window: string;
}

export const DEFAULT_WINDOW_DAYS = 90;

export function withPreset(form: WizardForm, key: PresetKey): WizardForm {
  const p = preset(key);
  return {
    ...form,
    preset: key,
    imapHost: p.imapHost,
    imapPort: String(p.imapPort),
    smtpHost: p.smtpHost,
    smtpPort: String(p.smtpPort),
    security: p.security,
  };
}

export function newWizardForm(): WizardForm {
  return withPreset(
    {
      preset: 'qq',
      displayName: '',
      email: '',
      authType: 'app_password',
      secret: '',
      imapHost: '',
      imapPort: '',
      smtpHost: '',
      smtpPort: '',
      security: 'tls',
      window: String(DEFAULT_WINDOW_DAYS),
    },
    'qq',
  );
}

// A port field as a number; a text that is not one goes out as null, which
// the back end refuses with its own text.
export function portNumber(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

// The first-sync window in days; 0 or not a number means the default.
export function windowDays(text: string): number {
  const n = text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(n) && n !== 0 ? n : DEFAULT_WINDOW_DAYS;
}

// The colour of the next account: the presets in turn.
export function nextColor(accountCount: number): string {
  return PRESET_COLORS[accountCount % PRESET_COLORS.length]!;
}

export function testInput(f: WizardForm): ConnTestInput {
  return {
    imapHost: f.imapHost,
    imapPort: portNumber(f.imapPort),
    smtpHost: f.smtpHost,
    smtpPort: portNumber(f.smtpPort),
    security: f.security,
    email: f.email,
    secret: f.secret,
    authType: f.authType,
  };
}

export function accountConfig(f: WizardForm, accountCount: number): AccountConfigDto {
  return {
    provider: 'imap',
    authType: f.authType,
    email: f.email,
    displayName: f.displayName === '' ? null : f.displayName,
    color: nextColor(accountCount),
    imapHost: f.imapHost,
    imapPort: portNumber(f.imapPort),
    imapSecurity: f.security,
    smtpHost: f.smtpHost,
    smtpPort: portNumber(f.smtpPort),
    smtpSecurity: f.security,
    syncWindowDays: windowDays(f.window),
  };
}

export type WizardProblem = 'needLogin' | 'needFields' | 'badEmail' | null;

// The address is the account's sender address: it is checked as a recipient
// of the compose form is (one bare address; white space around it is no
// part of it), so that no mail leaves with a From the servers refuse
// ("user01" without a domain).
const isAddress = (text: string) => isBareAddress(text.trim());

export function testProblem(f: WizardForm): WizardProblem {
  if (f.email === '' || f.secret === '') return 'needLogin';
  return isAddress(f.email) ? null : 'badEmail';
}

export function addProblem(f: WizardForm): WizardProblem {
  if (f.email === '' || f.secret === '' || f.imapHost === '' || f.smtpHost === '') return 'needFields';
  return isAddress(f.email) ? null : 'badEmail';
}
