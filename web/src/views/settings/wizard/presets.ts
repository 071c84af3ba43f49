// The providers the wizard fills in, in the order of their buttons. The
// labels are names, the same in every language.

export type PresetKey = 'qq' | '163' | '126' | 'custom';

export interface Preset {
  key: PresetKey;
  label: string;
  imapHost: string;
  imapPort: number;
  smtpHost: string;
  smtpPort: number;
  security: 'tls';
}

export const PRESETS: readonly Preset[] = [
  { key: 'qq', label: 'QQ 邮箱', imapHost: 'imap.qq.com', imapPort: 993, smtpHost: 'smtp.qq.com', smtpPort: 465, security: 'tls' },
  { key: '163', label: '163 邮箱', imapHost: 'imap.163.com', imapPort: 993, smtpHost: 'smtp.163.com', smtpPort: 465, security: 'tls' },
  { key: '126', label: '126 邮箱', imapHost: 'imap.126.com', imapPort: 993, smtpHost: 'smtp.126.com', smtpPort: 465, security: 'tls' },
  { key: 'custom', label: '自定义', imapHost: '', imapPort: 993, smtpHost: '', smtpPort: 465, security: 'tls' },
];

export function preset(key: PresetKey): Preset {
  return PRESETS.find((p) => p.key === key) ?? PRESETS[0]!;
}
