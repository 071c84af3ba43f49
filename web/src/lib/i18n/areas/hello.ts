import { defineArea } from '../area';

export default defineArea({
  zh: {
    title: '身份确认（Windows Hello）',
    enable: '使用 Windows Hello 解锁',
    probing: '检测中…',
    available: '此设备支持 Windows Hello',
    unavailable: '此系统不提供 Windows Hello：解锁始终需要主密码',
    pending: '等待验证…',
    enabledToast: '已启用 Windows Hello 解锁',
    disabledToast: '已关闭 Windows Hello 解锁',
    boundaryNote: 'Windows Hello 只确认是你本人；每次启动后的首次解锁仍需主密码。',
  },
  'zh-TW': {
    title: '身分確認（Windows Hello）',
    enable: '使用 Windows Hello 解鎖',
    probing: '偵測中…',
    available: '此裝置支援 Windows Hello',
    unavailable: '此系統不提供 Windows Hello：解鎖一律需要主密碼',
    pending: '等待驗證…',
    enabledToast: '已啟用 Windows Hello 解鎖',
    disabledToast: '已關閉 Windows Hello 解鎖',
    boundaryNote: 'Windows Hello 只確認是你本人；每次啟動後的首次解鎖仍需主密碼。',
  },
  en: {
    title: 'Presence check (Windows Hello)',
    enable: 'Unlock with Windows Hello',
    probing: 'Checking…',
    available: 'Windows Hello is available on this device',
    unavailable: 'Windows Hello is not available on this system: unlocking always needs the master password',
    pending: 'Waiting for verification…',
    enabledToast: 'Windows Hello unlock turned on',
    disabledToast: 'Windows Hello unlock turned off',
    boundaryNote: 'Windows Hello only confirms it is you; the first unlock after each start still needs the master password.',
  },
});
