// The texts of the three credential modes, by the store's kind names.

import type { DictKey } from '../../../lib/i18n';

export const MODE_KEYS: Readonly<Record<string, DictKey>> = {
  'windows-dpapi': 'master.modeDpapi',
  'portable-master-password': 'master.modePortable',
  ephemeral: 'master.modeEphemeral',
};
