// Desktop notifications of new mail: the switch and what the window allows.

import { useEffect, useState } from 'preact/hooks';
import { useT } from '../../../lib/i18n/context';
import { actions, useApp } from '../../../lib/store';
import { notifications } from '../../../lib/window';
import { Card, Row } from '../parts/Card';
import { Switch } from '../parts/Switch';

// "none": the window has no notification facility at all.
export type Permission = 'none' | 'default' | 'granted' | 'denied';

function readPermission(): Promise<Permission> {
  return notifications
    .isPermissionGranted()
    .then((granted): Permission => (granted ? 'granted' : 'default'))
    .catch((): Permission => 'none');
}

function asPermission(answer: string): Permission {
  return answer === 'granted' || answer === 'denied' ? answer : 'default';
}

export function NotificationsCard() {
  const t = useT();
  const notifyOn = useApp((s) => s.notifyOn);
  const [permission, setPermission] = useState<Permission>('default');

  useEffect(() => {
    let live = true;
    readPermission().then((p) => live && setPermission(p));
    return () => {
      live = false;
    };
  }, []);

  const toggle = () => {
    const next = !notifyOn;
    void actions().setNotifyOn(next);
    if (next && permission === 'default')
      notifications
        .requestPermission()
        .then((answer) => setPermission(asPermission(answer)))
        .catch(() => setPermission('none'));
  };

  const note =
    permission === 'none' ? t('notify.unavailable') : permission === 'denied' ? t('notify.denied') : t('notify.note');
  return (
    <Card title={t('notify.title')}>
      <Row label={t('notify.enable')}>
        <Switch on={notifyOn} label={t('notify.enable')} disabled={permission === 'none'} onToggle={toggle} />
      </Row>
      <p class="card-note">{note}</p>
    </Card>
  );
}
