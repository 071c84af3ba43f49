import { defineArea } from '../area';

export default defineArea({
  zh: { fallback: '回退模式（用户目录）', migrated: '数据已迁移' },
  'zh-TW': { fallback: '備援模式（使用者目錄）', migrated: '資料已遷移' },
  en: { fallback: 'Fallback mode (user folder)', migrated: 'Data migrated' },
});
