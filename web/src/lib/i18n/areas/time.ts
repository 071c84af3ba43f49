import { defineArea } from '../area';

// The relative times of the thread list.
export default defineArea({
  zh: { justNow: '刚刚', minutesAgo: '{n} 分钟前', yesterday: '昨天' },
  'zh-TW': { justNow: '剛剛', minutesAgo: '{n} 分鐘前', yesterday: '昨天' },
  en: { justNow: 'Just now', minutesAgo: '{n} min ago', yesterday: 'Yesterday' },
});
