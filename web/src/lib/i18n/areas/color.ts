import { defineArea } from '../area';

export default defineArea({
  zh: {
    title: '主题色',
    primaryLabel: '主色',
    custom: '自定义',
    reset: '恢复默认',
    hint: '主题色用于按钮、选中项和未读标记',
  },
  'zh-TW': {
    title: '主題色',
    primaryLabel: '主色',
    custom: '自訂',
    reset: '恢復預設',
    hint: '主題色用於按鈕、選取項目和未讀標記',
  },
  en: {
    title: 'Accent colour',
    primaryLabel: 'Primary colour',
    custom: 'Custom',
    reset: 'Reset',
    hint: 'The accent colour is used for buttons, selection and unread marks',
  },
});
