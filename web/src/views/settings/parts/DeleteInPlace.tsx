// A delete button that asks in place: "confirm delete" and "cancel" stand
// where it was until the user answers.

import { useT } from '../../../lib/i18n/context';

interface DeleteInPlaceProps {
  asking: boolean;
  onAsk: () => void;
  onConfirm: () => void;
  onCancel: () => void;
}

export function DeleteInPlace({ asking, onAsk, onConfirm, onCancel }: DeleteInPlaceProps) {
  const t = useT();
  if (!asking)
    return (
      <button type="button" class="btn" onClick={onAsk}>
        {t('rules.delete')}
      </button>
    );
  return (
    <>
      <button type="button" class="btn btn-danger" onClick={onConfirm}>
        {t('rules.confirmDelete')}
      </button>
      <button type="button" class="btn" onClick={onCancel}>
        {t('rules.cancel')}
      </button>
    </>
  );
}
