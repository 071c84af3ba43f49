// Reader pane actions: raw and HTML views, attachments, image domains.

import type { SliceCreator } from '../types';

export interface ReaderActions {}

export const readerActions: SliceCreator<ReaderActions> = () => ({});
