import { defineArea } from '../area';

export default defineArea({
  zh: {
    unjunkTitle: '移出垃圾邮件',
    unjunkBody: '将这封邮件移回收件箱？',
    unjunkBodyBatch: '将选中的 {n} 封邮件移回收件箱？',
    unjunkOk: '移回收件箱',
    confirmTitle: '标为垃圾邮件',
    confirmBody: '将这封邮件移到垃圾邮件？',
    confirmBodyBatch: '将选中的 {n} 封邮件移到垃圾邮件？',
    confirmOk: '移到垃圾邮件',
  },
  'zh-TW': {
    unjunkTitle: '移出垃圾郵件',
    unjunkBody: '將這封郵件移回收件匣？',
    unjunkBodyBatch: '將選取的 {n} 封郵件移回收件匣？',
    unjunkOk: '移回收件匣',
    confirmTitle: '標為垃圾郵件',
    confirmBody: '將這封郵件移到垃圾郵件？',
    confirmBodyBatch: '將選取的 {n} 封郵件移到垃圾郵件？',
    confirmOk: '移到垃圾郵件',
  },
  en: {
    unjunkTitle: 'Not junk',
    unjunkBody: 'Move this message back to the inbox?',
    unjunkBodyBatch: 'Move the {n} selected message(s) back to the inbox?',
    unjunkOk: 'Move to inbox',
    confirmTitle: 'Mark as junk',
    confirmBody: 'Move this message to junk?',
    confirmBodyBatch: 'Move the {n} selected message(s) to junk?',
    confirmOk: 'Move to junk',
  },
});
