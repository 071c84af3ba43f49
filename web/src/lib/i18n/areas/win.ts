import { defineArea } from '../area';

export default defineArea({
  zh: { minimize: '最小化', maximize: '最大化', restore: '还原', close: '关闭' },
  'zh-TW': { minimize: '最小化', maximize: '最大化', restore: '還原', close: '關閉' },
  en: { minimize: 'Minimize', maximize: 'Maximize', restore: 'Restore', close: 'Close' },
});
