// The shell's generic components in a DOM: the confirm and input dialogs,
// the error dialog, the toast and the store hook.

import assert from 'node:assert/strict';
import { before, beforeEach, describe, it, mock } from 'node:test';
import type { Window } from 'happy-dom';
import { installDom } from './dom';
import { recordingBridge } from './recording-bridge';

let win: Window;
before(() => {
  win = installDom();
});

// Loaded after the DOM is in place.
const load = async () => {
  const preact = await import('preact');
  const { act } = await import('preact/test-utils');
  const dialogs = await import('../../src/components/Dialog');
  const { ErrorDialog } = await import('../../src/components/ErrorDialog');
  const { Toast } = await import('../../src/components/Toast');
  const { LangProvider } = await import('../../src/lib/i18n/context');
  const store = await import('../../src/lib/store');
  return { ...preact, act, ...dialogs, ErrorDialog, Toast, LangProvider, ...store };
};

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
  recordingBridge();
});

const key = (k: string) => window.dispatchEvent(new win.KeyboardEvent('keydown', { key: k }) as unknown as Event);
const click = (el: Element | null) => (el as HTMLElement).click();
const buttons = () => [...root.querySelectorAll('button')].map((b) => b.textContent);

describe('confirm dialog', () => {
  it('focuses cancel, confirms with its own key, cancels with Escape', async () => {
    const { render, act, ConfirmDialog, LangProvider } = await load();
    const calls: string[] = [];
    act(() =>
      render(
        <LangProvider lang="en">
          <ConfirmDialog
            title="Delete folder"
            body="Really?"
            confirmKey="common.delete"
            onConfirm={() => calls.push('confirm')}
            onCancel={() => calls.push('cancel')}
          />
        </LangProvider>,
        root,
      ),
    );
    assert.deepEqual(buttons(), ['Cancel', 'Delete']);
    assert.equal(document.activeElement?.textContent, 'Cancel');
    click(root.querySelectorAll('button')[1]!);
    key('Escape');
    assert.deepEqual(calls, ['confirm', 'cancel']);
    act(() => render(null, root));
  });
});

describe('input dialog', () => {
  it('hands over the trimmed text, only when there is one', async () => {
    const { render, act, InputDialog, LangProvider } = await load();
    const got: string[] = [];
    act(() =>
      render(
        <LangProvider lang="zh">
          <InputDialog title="新建文件夹" onOk={(t) => got.push(t)} onCancel={() => got.push('cancel')} />
        </LangProvider>,
        root,
      ),
    );
    const input = root.querySelector('input')!;
    assert.equal(document.activeElement, input);
    const ok = root.querySelectorAll('button')[1] as HTMLButtonElement;
    assert.equal(ok.textContent, '确定');
    assert.equal(ok.disabled, true);
    act(() => {
      input.value = '   ';
      input.dispatchEvent(new win.Event('input', { bubbles: true }) as unknown as Event);
    });
    input.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }) as unknown as Event);
    assert.deepEqual(got, []);
    act(() => {
      input.value = '  项目 ';
      input.dispatchEvent(new win.Event('input', { bubbles: true }) as unknown as Event);
    });
    assert.equal(ok.disabled, false);
    input.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }) as unknown as Event);
    click(ok);
    key('Escape');
    assert.deepEqual(got, ['项目', '项目', 'cancel']);
    act(() => render(null, root));
  });
});

describe('error dialog', () => {
  it('shows the user text, reveals the technical text on request, and folds it for a new error', async () => {
    const { render, act, ErrorDialog, LangProvider, appStore } = await load();
    act(() => render(
        <LangProvider lang="en">
          <ErrorDialog />
        </LangProvider>,
        root,
      ));
    assert.equal(root.innerHTML, '');
    act(() => appStore.getState().showError(new Error('tls: certificate expired')));
    assert.match(root.textContent ?? '', /TLS\/证书校验失败/);
    assert.equal(root.querySelector('.error-tech'), null);
    act(() => click(root.querySelector('.error-toggle')));
    assert.equal(root.querySelector('.error-tech')?.textContent, 'tls: certificate expired');
    act(() => appStore.getState().showError('目标不存在: message 5'));
    assert.equal(root.querySelector('.error-tech'), null);
    act(() => click(root.querySelector('.dialog-buttons button')));
    assert.equal(appStore.getState().err, null);
    assert.equal(root.innerHTML, '');
    act(() => render(null, root));
  });
});

describe('toast', () => {
  it('shows a key in the current language for 2,200 ms, a new one restarting the time', async () => {
    const { render, act, Toast, LangProvider, appStore } = await load();
    mock.timers.enable({ apis: ['setTimeout'] });
    try {
      act(() => render(
          <LangProvider lang="zh-TW">
            <Toast />
          </LangProvider>,
          root,
        ));
      act(() => appStore.getState().showToast('toast.copied'));
      assert.equal(root.textContent, '已複製');
      act(() => mock.timers.tick(2000));
      act(() => appStore.getState().showToast('folder.moved'));
      act(() => mock.timers.tick(2000));
      assert.equal(root.textContent, '已移動');
      act(() => mock.timers.tick(200));
      assert.equal(root.textContent, '');
    } finally {
      mock.timers.reset();
      act(() => render(null, root));
    }
  });
});

describe('useApp', () => {
  it('re-renders a view only when its selected part changes', async () => {
    const { render, act, useApp, appStore } = await load();
    let renders = 0;
    const View = () => {
      renders++;
      return <span>{useApp((s) => s.view)}</span>;
    };
    act(() => render(<View />, root));
    act(() => appStore.setState({ syncStatus: 'something else' }));
    assert.equal(renders, 1);
    act(() => appStore.getState().setView('outbox'));
    assert.equal(renders, 2);
    assert.equal(root.textContent, 'outbox');
    act(() => render(null, root));
    appStore.getState().setView('mail');
  });
});
