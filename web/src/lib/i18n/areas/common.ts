import { defineArea } from '../area';

export default defineArea({
  zh: { cancel: '取消', ok: '确定', delete: '删除', close: '关闭', colon: '：' },
  'zh-TW': { cancel: '取消', ok: '確定', delete: '刪除', close: '關閉', colon: '：' },
  en: { cancel: 'Cancel', ok: 'OK', delete: 'Delete', close: 'Close', colon: ': ' },
});
