// The generic dialogs: a modal overlay with a heading, content and buttons.
// Escape cancels; the element marked autofocus gets the focus when it opens.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { DictKey } from '../lib/i18n';
import { useT } from '../lib/i18n/context';

interface ModalProps {
  title: string;
  onCancel: () => void;
  children: ComponentChildren;
  role?: 'dialog' | 'alertdialog';
  size?: 'small' | 'form';
  class?: string;
}

export function Modal({ title, onCancel, children, role = 'dialog', size = 'small', class: extra }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        cancel.current();
      }
    };
    window.addEventListener('keydown', onKey, true);
    box.current?.querySelector<HTMLElement>('[data-autofocus]')?.focus();
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  return (
    <div class={`overlay overlay-${size}`} onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div ref={box} class={`dialog dialog-${size} ${extra ?? ''}`} role={role} aria-modal="true" aria-label={title}>
        {children}
      </div>
    </div>
  );
}

interface ConfirmProps {
  title: string;
  body: string;
  confirmKey: DictKey;
  onConfirm: () => void;
  onCancel: () => void;
  danger?: boolean;
}

export function ConfirmDialog({ title, body, confirmKey, onConfirm, onCancel, danger }: ConfirmProps) {
  const t = useT();
  return (
    <Modal title={title} onCancel={onCancel}>
      <h3 class="dialog-title">{title}</h3>
      <p class="dialog-body">{body}</p>
      <div class="dialog-buttons">
        <button type="button" class="btn" data-autofocus onClick={onCancel}>
          {t('common.cancel')}
        </button>
        <button type="button" class={`btn ${danger ? 'btn-danger' : 'btn-primary'}`} onClick={onConfirm}>
          {t(confirmKey)}
        </button>
      </div>
    </Modal>
  );
}

interface InputProps {
  title: string;
  initial?: string;
  onOk: (text: string) => void;
  onCancel: () => void;
}

export function InputDialog({ title, initial = '', onOk, onCancel }: InputProps) {
  const t = useT();
  const [text, setText] = useState(initial);
  const trimmed = text.trim();
  const ok = () => {
    if (trimmed) onOk(trimmed);
  };
  return (
    <Modal title={title} onCancel={onCancel}>
      <h3 class="dialog-title">{title}</h3>
      <input
        class="input dialog-input"
        value={text}
        data-autofocus
        onInput={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') ok();
        }}
      />
      <div class="dialog-buttons">
        <button type="button" class="btn" onClick={onCancel}>
          {t('common.cancel')}
        </button>
        <button type="button" class="btn btn-primary" disabled={!trimmed} onClick={ok}>
          {t('common.ok')}
        </button>
      </div>
    </Modal>
  );
}
