import { defineArea } from '../area';

export default defineArea({
  zh: { copied: '已复制' },
  'zh-TW': { copied: '已複製' },
  en: { copied: 'Copied' },
});
