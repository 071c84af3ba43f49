// Reader pane actions: the raw and HTML views of the open message, the
// sender domains whose images load by themselves, and its attachments.

import { api } from '../../api';
import type { AttachmentDto, Id } from '../../types';
import { arrayAnswer } from '../checks';
import type { AppState, SliceCreator } from '../types';

export interface ReaderActions {
  setRawView(on: boolean): void;
  allowHtml(messageId: Id): void;
  disallowHtml(messageId: Id): void;
  markAttAutoTried(messageId: Id): void;
  allowSenderDomain(domain: string): Promise<void>;
  senderDomainAllowed(domain: string): boolean;
  // Asks where to save, then saves; ignored while that attachment is saved.
  downloadAttachment(messageId: Id, attachmentId: Id, filename: string): Promise<void>;
  // Reads the attachment list again; null after a failure (shown unless
  // `quiet`).
  refreshAttachments(messageId: Id, quiet: boolean): Promise<AttachmentDto[] | null>;
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

export function domainAllowed(list: readonly string[], domain: string): boolean {
  const d = domain.trim().toLowerCase();
  if (d === '') return false;
  return list.some((entry) => d === entry || d.endsWith(`.${entry}`));
}

export const readerActions: SliceCreator<ReaderActions> = (set, get) => ({
  setRawView: (on) => set({ rawView: on }),
  allowHtml: (messageId) => set({ htmlAllowedByMsg: { ...get().htmlAllowedByMsg, [messageId]: true } }),
  disallowHtml(messageId) {
    const next = { ...get().htmlAllowedByMsg };
    delete next[messageId];
    set({ htmlAllowedByMsg: next });
  },
  markAttAutoTried: (messageId) => set({ attAutoTried: { ...get().attAutoTried, [messageId]: true } }),

  async allowSenderDomain(domain) {
    const d = domain.trim().toLowerCase();
    const list = get().imgDomains;
    if (d === '' || list.includes(d)) return;
    const imgDomains = [...list, d];
    set({ imgDomains });
    await get().saveUiPatch({ imgDomains });
  },
  senderDomainAllowed: (domain) => domainAllowed(get().imgDomains, domain),

  async downloadAttachment(messageId, attachmentId, filename) {
    if (get().downloadingAtts[attachmentId]) return;
    set({ downloadingAtts: { ...get().downloadingAtts, [attachmentId]: true } });
    try {
      const path = await api.attachmentSavePath(filename);
      if (typeof path !== 'string' || path === '') return;
      await api.downloadAttachment(messageId, attachmentId, path);
      get().showToast('attachment.saved');
    } catch (e) {
      get().showError(e);
    } finally {
      const next = { ...get().downloadingAtts };
      delete next[attachmentId];
      set({ downloadingAtts: next });
    }
  },

  async refreshAttachments(messageId, quiet) {
    let list: AttachmentDto[];
    try {
      list = arrayAnswer<AttachmentDto>('refresh_attachments', await api.refreshAttachments(messageId));
    } catch (e) {
      if (!quiet) get().showError(e);
      return null;
    }
    const message = get().message;
    if (message && message.record?.id === messageId) {
      const record = message.record;
      const attBytes = list.reduce((sum, a) => sum + (Number(a.size) || 0), 0);
      const patch: Partial<AppState> = {
        message: {
          ...message,
          record: {
            ...record,
            attachments: list,
            hasAttachments: record.hasAttachments || list.length > 0,
            totalSize: utf8Length(String(record.bodyText ?? '')) + attBytes,
          },
        },
      };
      set(patch);
    }
    if (!quiet) get().showToast('attachment.refreshed');
    return list;
  },
});
