import { defineArea } from '../area';

export default defineArea({
  zh: { hotkeyHint: 'Ctrl+K 打开命令面板', title: '命令面板', placeholder: '输入命令…', empty: '没有匹配的命令' },
  'zh-TW': { hotkeyHint: 'Ctrl+K 開啟命令面板', title: '命令面板', placeholder: '輸入命令…', empty: '沒有符合的命令' },
  en: { hotkeyHint: 'Ctrl+K opens the command palette', title: 'Command palette', placeholder: 'Type a command…', empty: 'No matching command' },
});
