// One card of a settings tab: a heading and its content.

import type { ComponentChildren } from 'preact';

interface CardProps {
  title: string;
  hint?: string;
  class?: string;
  children: ComponentChildren;
}

export function Card({ title, hint, class: extra, children }: CardProps) {
  return (
    <section class={`settings-card ${extra ?? ''}`} aria-label={title}>
      <h3 class="card-title">{title}</h3>
      {hint !== undefined && <p class="card-hint">{hint}</p>}
      {children}
    </section>
  );
}

// A labelled row inside a card: the label on the left, the controls after it.
export function Row({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="settings-row">
      <span class="row-label">{label}</span>
      <div class="row-controls">{children}</div>
    </div>
  );
}
