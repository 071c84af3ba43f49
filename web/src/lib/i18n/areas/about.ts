import { defineArea } from '../area';

export default defineArea({
  zh: {
    privacy: '邮件与凭据只加密保存在本机；除你的邮件服务器和更新检查外，程序不连接任何地方。',
  },
  'zh-TW': {
    privacy: '郵件與憑證只加密儲存在本機；除你的郵件伺服器和更新檢查外，程式不連線任何地方。',
  },
  en: {
    privacy: 'Mail and credentials are stored encrypted on this device only; the program connects nowhere but your mail servers and the update check.',
  },
});
