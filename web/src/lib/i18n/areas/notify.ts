import { defineArea } from '../area';

export default defineArea({
  zh: {
    title: '通知',
    enable: '新邮件通知',
    note: '收到新邮件时在桌面显示通知',
    unavailable: '当前环境不支持桌面通知',
    denied: '通知权限已被拒绝',
    newMail: '收到 {n} 封新邮件',
    appTitle: 'Orvan 沃文',
  },
  'zh-TW': {
    title: '通知',
    enable: '新郵件通知',
    note: '收到新郵件時在桌面顯示通知',
    unavailable: '目前環境不支援桌面通知',
    denied: '通知權限已被拒絕',
    newMail: '收到 {n} 封新郵件',
    appTitle: 'Orvan 沃文',
  },
  en: {
    title: 'Notifications',
    enable: 'New mail notifications',
    note: 'Show a desktop notification when new mail arrives',
    unavailable: 'Desktop notifications are not available here',
    denied: 'Notification permission was refused',
    newMail: '{n} new message(s) received',
    appTitle: 'Orvan',
  },
});
