import { defineArea } from '../area';

export default defineArea({
  zh: {
    sent: '已发送',
    retrying: '重试中',
    failed: '失败',
    queued: '排队中',
    sending: '发送中',
  },
  'zh-TW': {
    sent: '已寄送',
    retrying: '重試中',
    failed: '失敗',
    queued: '排隊中',
    sending: '傳送中',
  },
  en: {
    sent: 'Sent',
    retrying: 'Retrying',
    failed: 'Failed',
    queued: 'Queued',
    sending: 'Sending',
  },
});
