import { defineArea } from '../area';

// The presence check at unlock: on this system the program asks no device
// to confirm the user, so the texts name the check itself, not another
// system's feature.
export default defineArea({
  zh: {
    title: '身份确认',
    enable: '解锁时确认身份',
    probing: '检测中…',
    available: '此系统可在解锁时确认身份',
    unavailable: '此系统不提供身份确认：解锁始终需要主密码',
    pending: '等待验证…',
    enabledToast: '已启用解锁时的身份确认',
    disabledToast: '已关闭解锁时的身份确认',
    boundaryNote: '身份确认只证明是你本人；每次启动后的首次解锁仍需主密码。',
  },
  'zh-TW': {
    title: '身分確認',
    enable: '解鎖時確認身分',
    probing: '偵測中…',
    available: '此系統可在解鎖時確認身分',
    unavailable: '此系統不提供身分確認：解鎖一律需要主密碼',
    pending: '等待驗證…',
    enabledToast: '已啟用解鎖時的身分確認',
    disabledToast: '已關閉解鎖時的身分確認',
    boundaryNote: '身分確認只證明是你本人；每次啟動後的首次解鎖仍需主密碼。',
  },
  en: {
    title: 'Presence check',
    enable: 'Confirm presence at unlock',
    probing: 'Checking…',
    available: 'This system can confirm your presence at unlock',
    unavailable: 'Not available on this system: unlocking always needs the master password',
    pending: 'Waiting for verification…',
    enabledToast: 'Presence check at unlock turned on',
    disabledToast: 'Presence check at unlock turned off',
    boundaryNote: 'A presence check only confirms it is you; the first unlock after each start still needs the master password.',
  },
});
