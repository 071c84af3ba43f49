// The sending commands of the fake: the outbox kept for the page's life,
// send_mail with the back end's own checks and texts (recipients, the
// schedule, attachments that are not base64), drafts, retry and cancel with
// their state rules, and the source message's attachment bytes.

import type { ComposeDto, OutboxItemDto, OutboxState } from '../../src/lib/types';

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

const CONFIG = '配置缺失或非法: ';
const NOT_FOUND = '目标不存在: ';
const MAX_RECIPIENTS = 500;

// The back end's check of one bare address, in short: one "@", something
// on both sides, no white space, no brackets and no doubled or edge dots.
function bareAddress(text: string): boolean {
  const at = text.lastIndexOf('@');
  if (at <= 0 || at === text.length - 1 || /[\s<>(),;]/.test(text.replace(/^".*"(?=@)/, ''))) return false;
  const domain = text.slice(at + 1);
  if (domain.startsWith('[')) return /^\[[A-Za-z0-9.:]+\]$/.test(domain);
  return !domain.includes('..') && !domain.startsWith('.') && !domain.endsWith('.') && !domain.includes('@');
}

export interface ComposeSeedState {
  outbox?: OutboxItemDto[];
  // Attachment bytes by "messageId/attachmentId"; a missing one is not found.
  attachmentBytes?: Record<string, string>;
  // How an immediate send ends: "sent" (default), "retrying" or "failed".
  sendOutcome?: OutboxState;
  // The files the user picks, one list per click of "add attachment", by
  // name and size; the picker answers them as the back end does.
  picks?: { name: string; size: number }[][];
}

// The back end's limit for one picked attachment (25 MiB, inclusive) and
// its text for a file over it.
const MAX_ATTACHMENT_BYTES = 26_214_400;
const tooLarge = (name: string) => `附件 ${name} 超过 25MB 上限，请分段压缩后添加`;

export interface ComposeState {
  outbox: OutboxItemDto[];
  drafts: ComposeDto[];
}

export function composeCommands(seed: ComposeSeedState = {}): { state: ComposeState; handlers: Record<string, Handler> } {
  const state: ComposeState = { outbox: (seed.outbox ?? []).map((i) => ({ ...i })), drafts: [] };
  let nextId = Math.max(0, ...state.outbox.map((i) => i.id)) + 1;
  const find = (args: Args) => {
    const item = state.outbox.find((i) => i.id === args.outboxId);
    if (!item) throw new Error(`${NOT_FOUND}outbox ${String(args.outboxId)}`);
    return item;
  };
  const waiting = (i: OutboxItemDto) => i.state === 'queued' || i.state === 'retrying';

  const picks = (seed.picks ?? []).map((files) => files.map((f) => ({ ...f })));
  const handlers: Record<string, Handler> = {
    pick_attachment_files() {
      const files = picks.shift() ?? [];
      const over = files.find((f) => f.size > MAX_ATTACHMENT_BYTES);
      if (over) throw new Error(tooLarge(over.name));
      return files.map((f) => ({ name: f.name, rawB64: 'A'.repeat(Math.ceil(f.size / 3) * 4) }));
    },
    send_mail(args) {
      const compose = args.compose as ComposeDto;
      const all = [...compose.to, ...compose.cc, ...compose.bcc];
      if (all.length === 0) throw new Error(`${CONFIG}至少需要一个收件人`);
      if (all.length > MAX_RECIPIENTS)
        throw new Error(`${CONFIG}收件人过多（${all.length} 个，最多 ${MAX_RECIPIENTS} 个）`);
      for (const a of all) if (!bareAddress(a)) throw new Error(`${CONFIG}收件人地址无效: ${a.slice(0, 300)}`);
      for (const file of (args.attachments as { filename: string; dataB64: string }[] | undefined) ?? [])
        if (!/^[A-Za-z0-9+/=\s]*$/.test(file.dataB64))
          throw new Error(`${CONFIG}附件 ${file.filename} base64 解码失败: invalid symbol`);
      const scheduled = typeof compose.scheduledAt === 'number' ? compose.scheduledAt : null;
      const id = nextId++;
      const outcome: OutboxState = scheduled !== null ? 'queued' : (seed.sendOutcome ?? 'sent');
      const failedText = 'io: 连接被拒绝 (os error 111)';
      state.outbox.unshift({
        id,
        accountId: compose.accountId,
        state: outcome,
        attempts: scheduled !== null ? 0 : 1,
        lastError: outcome === 'sent' || outcome === 'queued' ? null : failedText,
        nextRetryAt: outcome === 'retrying' ? Date.now() + 60_000 : null,
        scheduledAt: scheduled,
        sentMessageId: outcome === 'sent' ? 5000 + id : null,
        recipients: all,
      });
      const note = compose.encrypt ? `（端到端加密 ${all.length} 收件人）` : '';
      if (scheduled !== null)
        return { outboxId: id, state: 'queued', messageRowId: -1, detail: `已定时（epoch ms ${scheduled}），process_outbox 到点投递${note}` };
      if (outcome === 'sent') return { outboxId: id, state: 'sent', messageRowId: 5000 + id, detail: note };
      return { outboxId: id, state: outcome, messageRowId: -1, detail: failedText };
    },
    save_draft(args) {
      state.drafts.push(args.compose as ComposeDto);
      return 700 + state.drafts.length;
    },
    process_outbox: () => 0,
    list_outbox: (a) =>
      state.outbox
        .filter((i) => i.accountId === a.accountId)
        .slice(Number(a.offset), Number(a.offset) + Number(a.limit))
        .map((i) => ({ ...i })),
    list_outbox_count: (a) => state.outbox.filter((i) => i.accountId === a.accountId).length,
    get_outbox_item: (a) => ({ ...find(a) }),
    cancel_outbox_item(args) {
      const item = find(args);
      if (!waiting(item)) throw new Error(`${CONFIG}状态 ${item.state} 不可取消（SMTP 已投递不可撤回）`);
      item.state = 'failed';
      item.lastError = '用户取消（本机撤销发送）';
      return null;
    },
    retry_outbox_item(args) {
      const item = find(args);
      if (!waiting(item)) throw new Error(`${CONFIG}状态 ${item.state} 不可重试（仅排队/重试中可重试）`);
      item.attempts += 1;
      const outcome = seed.sendOutcome ?? 'sent';
      item.state = outcome === 'sent' ? 'sent' : item.attempts >= 5 ? 'failed' : 'retrying';
      item.lastError = item.state === 'sent' ? item.lastError : 'io: 连接被拒绝 (os error 111)';
      return { outboxId: item.id, state: item.state, messageRowId: item.state === 'sent' ? 5000 + item.id : -1, detail: item.lastError ?? '' };
    },
    get_attachment_bytes(args) {
      const key = `${String(args.messageId)}/${String(args.attachmentId)}`;
      const data = seed.attachmentBytes?.[key];
      if (data === undefined) throw new Error(`${NOT_FOUND}附件 ${String(args.attachmentId)}`);
      return data;
    },
  };
  return { state, handlers };
}
