import { defineArea } from '../area';

export default defineArea({
  zh: {
    saved: '附件已保存',
    refreshed: '附件列表已更新',
  },
  'zh-TW': {
    saved: '附件已儲存',
    refreshed: '附件清單已更新',
  },
  en: {
    saved: 'Attachment saved',
    refreshed: 'Attachment list updated',
  },
});
