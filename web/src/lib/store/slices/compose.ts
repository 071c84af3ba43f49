// Compose form and outbox actions: sending and its receipts, drafts, the
// form put away by Escape, and the outbox page's list with retry and cancel.

import { api } from '../../api';
import { draftDto, type ComposeFormState } from '../../compose';
import type { AttachmentIn, ComposeDto, Id, OutboxItemDto, SendResultDto } from '../../types';
import { arrayAnswer, numberAnswer, objectAnswer } from '../checks';
import type { SliceCreator } from '../types';

export const OUTBOX_PAGE_SIZE = 20;
const RECEIPTS_KEPT = 50;

export interface ComposeActions {
  // send_mail; a receipt goes in front of `outbox`. A failure goes to the
  // error dialog and yields null.
  sendMail(compose: ComposeDto, attachments: AttachmentIn[], receiptSubject: string): Promise<SendResultDto | null>;
  // Sends the account's due items now (10 of them), then reloads the list.
  retryOutbox(accountId: Id): Promise<void>;
  // Saves the form as a draft; false when the back end refused it (shown).
  saveDraft(compose: ComposeDto): Promise<boolean>;
  // Escape: the form closes at once and is kept here until its draft is
  // saved. A refused save brings it back (or, when another form is open by
  // then, keeps it for the next new message); a form with attachments stays
  // kept after the save, since a draft holds none, and comes back with the
  // next new message.
  parkCompose(form: ComposeFormState, compose: ComposeDto): Promise<void>;
  // The kept form, taken out of the store; null when there is none.
  takeParkedCompose(): ComposeFormState | null;
  // The open form tells how to read what it holds (null once it is being
  // closed after a send); the answer lets go, unless another form has
  // taken its place meanwhile.
  attachComposeForm(read: () => ComposeFormState | null): () => void;
  // Another form is to take the open one's place (a reply asked for from a
  // reader window, a new message from the tray): the open form is put away
  // as a draft, as Escape does, and the draft toast says so. What a draft
  // cannot keep (the attachments), or a form whose draft was refused, stays
  // for the next new message.
  putAwayOpenCompose(): void;

  // The account the outbox page shows: the selected one, else the first.
  outboxAccountId(): Id | null;
  loadOutbox(reset: boolean): Promise<void>;
  setOutboxPage(page: number): Promise<void>;
  retryOutboxItem(outboxId: Id): Promise<void>;
  cancelOutboxItem(outboxId: Id): Promise<void>;
}

export const composeActions: SliceCreator<ComposeActions> = (set, get) => {
  let outboxSeq = 0;
  let readOpenForm: (() => ComposeFormState | null) | null = null;
  return {
    async sendMail(compose, attachments, receiptSubject) {
      try {
        const result = objectAnswer<SendResultDto>('send_mail', await api.sendMail(compose, attachments));
        const receipt = {
          outboxId: result.outboxId,
          accountId: compose.accountId,
          subject: receiptSubject,
          state: result.state,
          detail: result.detail,
          ts: Date.now(),
        };
        set({ outbox: [receipt, ...get().outbox].slice(0, RECEIPTS_KEPT) });
        return result;
      } catch (e) {
        get().showError(e);
        return null;
      }
    },

    async retryOutbox(accountId) {
      try {
        await api.processOutbox(accountId, 10);
        get().showToast('outbox.retried');
        get().loadThreads(true).catch(() => {});
      } catch (e) {
        get().showError(e);
      }
    },

    async saveDraft(compose) {
      try {
        await api.saveDraft(compose);
        get().showToast('compose.draftSaved');
        return true;
      } catch (e) {
        get().showError(e);
        return false;
      }
    },

    async parkCompose(form, compose) {
      set({ composeParked: form, composeOpen: false, composeInit: null });
      const saved = await get().saveDraft(compose);
      if (get().composeParked !== form) return;
      if (!saved) {
        // The form mounts and takes the kept state back.
        if (!get().composeOpen) set({ composeOpen: true, composeInit: null });
        return;
      }
      if (form.attachments.length === 0) set({ composeParked: null });
      else get().showToast('compose.attsKept');
    },

    takeParkedCompose() {
      const form = get().composeParked;
      if (form) set({ composeParked: null });
      return form;
    },

    attachComposeForm(read) {
      readOpenForm = read;
      return () => {
        if (readOpenForm === read) readOpenForm = null;
      };
    },

    putAwayOpenCompose() {
      const form = get().composeOpen ? readOpenForm?.() : null;
      readOpenForm = null;
      if (!form) return;
      void (async () => {
        const saved = await get().saveDraft(draftDto(form));
        if (saved && form.attachments.length === 0) return;
        set({ composeParked: form });
        if (saved) get().showToast('compose.attsKept');
      })();
    },

    outboxAccountId() {
      const { selectedAccountId, accounts } = get();
      return selectedAccountId ?? accounts[0]?.id ?? null;
    },

    async loadOutbox(reset) {
      const seq = ++outboxSeq;
      const accountId = get().outboxAccountId();
      const page = reset ? 0 : get().outboxPage;
      if (accountId === null) {
        set({ outboxItems: [], outboxTotal: 0, outboxPage: 0, outboxLoading: false });
        return;
      }
      set({ outboxLoading: true, ...(reset ? { outboxPage: 0 } : {}) });
      try {
        const [items, total] = await Promise.all([
          api.listOutbox(accountId, page * OUTBOX_PAGE_SIZE, OUTBOX_PAGE_SIZE),
          api.listOutboxCount(accountId),
        ]);
        if (seq !== outboxSeq) return;
        set({
          outboxItems: arrayAnswer<OutboxItemDto>('list_outbox', items),
          outboxTotal: numberAnswer('list_outbox_count', total),
          outboxLoading: false,
        });
      } catch (e) {
        if (seq !== outboxSeq) return;
        set({ outboxLoading: false });
        get().showError(e);
      }
    },

    async setOutboxPage(page) {
      const next = Math.max(0, Math.floor(page));
      if (next === get().outboxPage) return;
      set({ outboxPage: next });
      await get().loadOutbox(false);
    },

    async retryOutboxItem(outboxId) {
      try {
        const result = objectAnswer<SendResultDto>('retry_outbox_item', await api.retryOutboxItem(outboxId));
        get().showToast(result.state === 'sent' ? 'outbox.retried' : 'outbox.retryFail');
      } catch (e) {
        get().showError(e);
      }
      await get().loadOutbox(false);
    },

    async cancelOutboxItem(outboxId) {
      try {
        await api.cancelOutboxItem(outboxId);
        get().showToast('outbox.cancelled');
      } catch (e) {
        get().showError(e);
      }
      await get().loadOutbox(false);
    },
  };
};
