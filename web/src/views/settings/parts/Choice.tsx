// A row of buttons of which one is the current choice.

interface ChoiceProps<V extends string> {
  options: readonly { value: V; label: string }[];
  value: V;
  onChoose: (value: V) => void;
  disabled?: boolean;
  label: string;
}

export function Choice<V extends string>({ options, value, onChoose, disabled = false, label }: ChoiceProps<V>) {
  return (
    <div class="choice" role="group" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          class={`btn choice-btn ${o.value === value ? 'choice-on' : ''}`}
          aria-pressed={o.value === value}
          disabled={disabled}
          onClick={() => onChoose(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
