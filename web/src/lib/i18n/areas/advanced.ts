import { defineArea } from '../area';

export default defineArea({
  zh: {
    plainTextRead: '始终以纯文本阅读',
    off: '关',
    on: '开',
    markReadOnView: '打开即标为已读',
    shortcutNote: '快捷键：J/K 切换邮件，R 回复，Ctrl+K 命令面板，F5 刷新',
    plainTextReadTip: '不显示 HTML，更安全',
  },
  'zh-TW': {
    plainTextRead: '一律以純文字閱讀',
    off: '關',
    on: '開',
    markReadOnView: '開啟即標為已讀',
    shortcutNote: '快速鍵：J/K 切換郵件，R 回覆，Ctrl+K 命令面板，F5 重新整理',
    plainTextReadTip: '不顯示 HTML，更安全',
  },
  en: {
    plainTextRead: 'Always read as plain text',
    off: 'Off',
    on: 'On',
    markReadOnView: 'Mark as read when opened',
    shortcutNote: 'Shortcuts: J/K switch messages, R reply, Ctrl+K command palette, F5 refresh',
    plainTextReadTip: 'Never show HTML; safer',
  },
});
