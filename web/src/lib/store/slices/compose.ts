// Compose form and outbox actions.

import type { SliceCreator } from '../types';

export interface ComposeActions {}

export const composeActions: SliceCreator<ComposeActions> = () => ({});
