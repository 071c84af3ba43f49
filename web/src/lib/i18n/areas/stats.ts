import { defineArea } from '../area';

export default defineArea({
  zh: {
    title: '邮件统计',
    loading: '统计中…',
    totalMessages: '邮件总数',
    totalBytes: '占用空间',
    folder: '文件夹',
    messages: '邮件数',
    bytes: '大小',
  },
  'zh-TW': {
    title: '郵件統計',
    loading: '統計中…',
    totalMessages: '郵件總數',
    totalBytes: '佔用空間',
    folder: '資料夾',
    messages: '郵件數',
    bytes: '大小',
  },
  en: {
    title: 'Mail statistics',
    loading: 'Counting…',
    totalMessages: 'Messages',
    totalBytes: 'Space used',
    folder: 'Folder',
    messages: 'Messages',
    bytes: 'Size',
  },
});
