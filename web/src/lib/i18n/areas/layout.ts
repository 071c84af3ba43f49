import { defineArea } from '../area';

export default defineArea({
  zh: { resizeHint: '拖动调整大小，单击收起', expandHint: '展开阅读窗格' },
  'zh-TW': { resizeHint: '拖曳調整大小，按一下收合', expandHint: '展開閱讀窗格' },
  en: { resizeHint: 'Drag to resize, click to collapse', expandHint: 'Expand the reading pane' },
});
