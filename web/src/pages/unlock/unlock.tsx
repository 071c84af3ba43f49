// The master-password window's page. The back end closes the window after
// a successful unlock; a failed one returns to an empty password field.
//
// The window is 340 x 210 and cannot be resized: the brand sits beside the
// hint and the remember box beside the button, so that an error line of
// 120 characters is laid out whole below them, without a scroll bar.

import { useEffect, useRef, useState } from 'preact/hooks';
import { logoFor } from '../../assets/logo';
import { Brand } from '../../components/Brand';
import { api } from '../../lib/api';
import { techText } from '../../lib/errors';
import { mountSmallPage, prefersDark, setDocumentTheme } from '../small-page';
import { cutError, helloEnabledIn, helloErrorText, platformAuthenticatorAvailable } from './unlock-logic';
import '../../styles/unlock.css';

function Unlock({ dark }: { dark: boolean }) {
  const field = useRef<HTMLInputElement>(null);
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [helloOffered, setHelloOffered] = useState(false);
  const [helloBusy, setHelloBusy] = useState(false);
  const [helloError, setHelloError] = useState('');
  // The state a key press sees, even before the next render.
  const busyRef = useRef(false);
  const helloBusyRef = useRef(false);

  useEffect(() => {
    field.current?.focus();
    let live = true;
    const enabled = api.uiConfigGet().then(helloEnabledIn, () => false);
    Promise.all([enabled, platformAuthenticatorAvailable()]).then(([on, available]) => {
      if (live) setHelloOffered(on && available);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!busy) field.current?.focus();
  }, [busy]);

  const unlock = async () => {
    if (busyRef.current || password === '') return;
    busyRef.current = true;
    setBusy(true);
    setError('');
    try {
      await api.unlockApp(password, remember);
    } catch (e) {
      setError(cutError(techText(e)));
      setPassword('');
      busyRef.current = false;
      setBusy(false);
    }
  };

  const hello = async () => {
    if (helloBusyRef.current) return;
    helloBusyRef.current = true;
    setHelloBusy(true);
    setHelloError('');
    try {
      await api.helloUnlock();
    } catch (e) {
      setHelloError(helloErrorText(techText(e)));
      helloBusyRef.current = false;
      setHelloBusy(false);
    }
  };

  const unlockDisabled = busy || password === '';

  return (
    <div class="unlock">
      <div class="unlock-brand-row">
        <img class="unlock-logo" src={logoFor(dark)} alt="Orvan" width={40} height={40} />
        <div class="unlock-head">
          <Brand />
          <div class="unlock-hint">输入便携主密码解锁数据</div>
        </div>
      </div>
      <input
        ref={field}
        class="unlock-field"
        type="password"
        placeholder="主密码"
        value={password}
        disabled={busy}
        onInput={(e) => setPassword(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') unlock();
        }}
      />
      <div class="unlock-actions">
        <label class="unlock-remember">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} />
          记得我（本次运行内免再输入）
        </label>
        <button type="button" class="unlock-btn" disabled={unlockDisabled} onClick={unlock}>
          {busy ? '解锁中…' : '解锁'}
        </button>
      </div>
      <div class="unlock-error" role="alert">
        {error}
      </div>
      {helloOffered && (
        <>
          <button type="button" class="hello-btn" disabled={helloBusy} onClick={hello}>
            {helloBusy ? 'Hello 验证中…' : '🔑 使用 Windows Hello 解锁'}
          </button>
          <div class="unlock-error hello-error" role="alert">
            {helloError}
          </div>
        </>
      )}
    </div>
  );
}

const dark = prefersDark();
setDocumentTheme(dark);
mountSmallPage(<Unlock dark={dark} />);
