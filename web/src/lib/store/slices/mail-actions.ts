// Mail actions: flags, deleting, moving, junk, batch operations.

import type { SliceCreator } from '../types';

export interface MailActions {}

export const mailActions: SliceCreator<MailActions> = () => ({});
