import { defineArea } from '../area';

export default defineArea({
  zh: { expand: '展开侧栏', resizeHint: '拖动调整宽度', expandAcct: '展开账号', collapseAcct: '收起账号' },
  'zh-TW': { expand: '展開側欄', resizeHint: '拖曳調整寬度', expandAcct: '展開帳號', collapseAcct: '收合帳號' },
  en: { expand: 'Expand sidebar', resizeHint: 'Drag to resize', expandAcct: 'Expand account', collapseAcct: 'Collapse account' },
});
