import { defineArea } from '../area';

export default defineArea({
  zh: { title: 'Orvan', brand: 'Orvan 沃文' },
  'zh-TW': { title: 'Orvan', brand: 'Orvan 沃文' },
  en: { title: 'Orvan', brand: 'Orvan' },
});
