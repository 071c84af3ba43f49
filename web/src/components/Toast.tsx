import { useT } from '../lib/i18n/context';
import { useApp } from '../lib/store';

// The store's toast: a dictionary key, translated when shown.
export function Toast() {
  const t = useT();
  const key = useApp((s) => s.toast);
  if (!key) return null;
  return (
    <div class="toast" role="status">
      {t(key)}
    </div>
  );
}
