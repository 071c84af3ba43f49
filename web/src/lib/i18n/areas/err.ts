import { defineArea } from '../area';

export default defineArea({
  zh: { title: '操作失败', techDetail: '技术详情', close: '关闭' },
  'zh-TW': { title: '操作失敗', techDetail: '技術詳情', close: '關閉' },
  en: { title: 'Something went wrong', techDetail: 'Technical details', close: 'Close' },
});
