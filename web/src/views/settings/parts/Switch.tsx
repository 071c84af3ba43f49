// An on/off switch with its state written beside it ("on" / "off").

import { useT } from '../../../lib/i18n/context';

interface SwitchProps {
  on: boolean;
  onToggle: () => void;
  label: string;
  disabled?: boolean;
  title?: string;
}

export function Switch({ on, onToggle, label, disabled = false, title }: SwitchProps) {
  const t = useT();
  return (
    <label class={`switch ${disabled ? 'switch-disabled' : ''}`} title={title}>
      <button
        type="button"
        role="switch"
        class={`switch-track ${on ? 'switch-on' : ''}`}
        aria-checked={on}
        aria-label={label}
        disabled={disabled}
        onClick={onToggle}
      >
        <span class="switch-thumb" />
      </button>
      <span class="switch-text">{on ? t('advanced.on') : t('advanced.off')}</span>
    </label>
  );
}
