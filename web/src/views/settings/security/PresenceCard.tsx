// Whether the unlock window may confirm the user's presence instead of asking
// for the master password again. Where the system offers no presence check
// the card says so and offers nothing.

import { useEffect, useState } from 'preact/hooks';
import { api } from '../../../lib/api';
import { readStored, writeStored } from '../../../lib/storage';
import { useT } from '../../../lib/i18n/context';
import { actions } from '../../../lib/store';
import { Card, Row } from '../parts/Card';
import { Switch } from '../parts/Switch';

export const STORE_HELLO = 'orvan.helloUnlock';

// The back end's answer; when it cannot answer, the web view's own platform
// authenticator, and false when that cannot tell either.
async function probe(): Promise<boolean> {
  try {
    return (await api.helloProbe()) === true;
  } catch {
    const credential = (globalThis as { PublicKeyCredential?: unknown }).PublicKeyCredential as
      | { isUserVerifyingPlatformAuthenticatorAvailable?: () => Promise<boolean> }
      | undefined;
    try {
      return (await credential?.isUserVerifyingPlatformAuthenticatorAvailable?.()) === true;
    } catch {
      return false;
    }
  }
}

export function PresenceCard() {
  const t = useT();
  const [available, setAvailable] = useState<boolean | null>(null);
  const [on, setOn] = useState(() => readStored(STORE_HELLO) === '1');

  useEffect(() => {
    let live = true;
    probe().then((a) => live && setAvailable(a));
    return () => {
      live = false;
    };
  }, []);

  const toggle = () => {
    const next = !on;
    setOn(next);
    writeStored(STORE_HELLO, next ? '1' : '0');
    void actions().saveUiPatch({ helloUnlock: next });
    actions().showToast(next ? 'hello.enabledToast' : 'hello.disabledToast');
  };

  return (
    <Card title={t('hello.title')} class="presence-card">
      {available === null && <p class="card-note">{t('hello.probing')}</p>}
      {available === true && (
        <>
          <Row label={t('hello.enable')}>
            <Switch on={on} label={t('hello.enable')} onToggle={toggle} />
          </Row>
          <p class="card-note">{t('hello.available')}</p>
        </>
      )}
      {available === false && <p class="presence-unavailable">{t('hello.unavailable')}</p>}
      <p class="card-note">{t('hello.boundaryNote')}</p>
    </Card>
  );
}
