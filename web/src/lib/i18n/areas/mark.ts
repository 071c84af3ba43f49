import { defineArea } from '../area';

export default defineArea({
  zh: {
    moveToFolder: '移动到文件夹',
    copyToFolder: '复制到文件夹',
    read: '标为已读',
    unread: '标为未读',
    star: '加星标',
    unstar: '取消星标',
    starredTip: '已加星标',
  },
  'zh-TW': {
    moveToFolder: '移動到資料夾',
    copyToFolder: '複製到資料夾',
    read: '標為已讀',
    unread: '標為未讀',
    star: '加上星號',
    unstar: '移除星號',
    starredTip: '已加星號',
  },
  en: {
    moveToFolder: 'Move to folder',
    copyToFolder: 'Copy to folder',
    read: 'Mark as read',
    unread: 'Mark as unread',
    star: 'Star',
    unstar: 'Remove star',
    starredTip: 'Starred',
  },
});
