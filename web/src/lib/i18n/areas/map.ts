import { defineArea } from '../area';

export default defineArea({
  zh: {
    title: '文件夹映射',
    hint: '为每种用途选择服务器上的文件夹',
    inbox: '收件箱',
    sent: '已发送',
    drafts: '草稿箱',
    trash: '已删除',
    junk: '垃圾邮件',
    archive: '归档',
  },
  'zh-TW': {
    title: '資料夾對應',
    hint: '為每種用途選擇伺服器上的資料夾',
    inbox: '收件匣',
    sent: '寄件備份',
    drafts: '草稿匣',
    trash: '垃圾桶',
    junk: '垃圾郵件',
    archive: '封存',
  },
  en: {
    title: 'Folder roles',
    hint: 'Choose the server folder for each role',
    inbox: 'Inbox',
    sent: 'Sent',
    drafts: 'Drafts',
    trash: 'Trash',
    junk: 'Junk',
    archive: 'Archive',
  },
});
