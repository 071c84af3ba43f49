// The update card: the versions, the check, the automatic check and the
// progress and outcome of an update.

import { api } from '../../../lib/api';
import { useT } from '../../../lib/i18n/context';
import { actions, useApp } from '../../../lib/store';
import { Card, Row } from '../parts/Card';
import { Switch } from '../parts/Switch';
import { IntervalFields } from './IntervalFields';
import { barWidth } from './update-check';
import type { Updater } from './useUpdater';

export function UpdateCard({ u }: { u: Updater }) {
  const t = useT();
  const info = useApp((s) => s.info);
  const statusLine =
    u.status === 'ok'
      ? `✓ ${t('updater.newest')}`
      : u.status === 'avail'
        ? `↑ ${t('updater.banner', { v: u.bannerVersion ?? '' })}`
        : u.status === 'fail'
          ? `✕ ${t('updater.unavailable')}`
          : '';
  const progressText = u.progressStarting ? t('updater.progressStart') : u.progressText;
  const openManual = () => {
    if (u.offer) api.openExternal(u.offer.url).catch((e) => actions().showError(e));
  };

  return (
    <Card title={t('updater.title')} class="update-card">
      <Row label={t('updater.current')}>
        <span class="mono">{info?.apiVersion || '—'}</span>
      </Row>
      {u.offer && (
        <Row label={t('updater.latest')}>
          <strong class="update-latest">v{u.offer.version}</strong>
        </Row>
      )}
      {u.offer && u.offer.notes !== '' && (
        <Row label={t('updater.log')}>
          <div class="pre-line update-notes">{u.offer.notes}</div>
        </Row>
      )}
      <div class="settings-row">
        <button type="button" class="btn" disabled={u.checking} onClick={u.check}>
          {u.checking ? t('updater.checking') : t('updater.check')}
        </button>
        {statusLine !== '' && <span class={`update-status update-${u.status}`}>{statusLine}</span>}
      </div>
      <Row label={t('updater.autoLabel')}>
        <Switch on={u.auto} label={t('updater.autoLabel')} onToggle={() => u.setAuto(!u.auto)} />
      </Row>
      {u.auto && (
        <Row label={t('updater.intervalLabel')}>
          <IntervalFields />
        </Row>
      )}
      {u.offer && (
        <div class="settings-row update-actions">
          <button type="button" class="btn btn-primary" disabled={u.performing} onClick={u.perform}>
            {u.performing ? t('updater.performing') : t('updater.upgradeNow', { v: u.offer.version })}
          </button>
          {u.offer.forced ? (
            <span class="warn-text">{t('updater.forcedNote', { min: u.offer.minVersion })}</span>
          ) : (
            <>
              <button type="button" class="btn" disabled={u.performing} onClick={u.later}>
                {t('updater.later')}
              </button>
              <button type="button" class="btn" disabled={u.performing} onClick={u.ignore}>
                {t('updater.ignore')}
              </button>
            </>
          )}
        </div>
      )}
      {u.performing && (
        <Row label={t('updater.progressLabel')}>
          <div class="progress" role="progressbar" aria-valuenow={u.percent ?? undefined}>
            <div class="progress-fill" style={{ width: `${barWidth(u.percent)}%` }} />
          </div>
          <span class="progress-num">{u.percent === null ? '…' : `${Math.round(u.percent)}%`}</span>
        </Row>
      )}
      {(u.performing || progressText !== '') && (
        <Row label={t('updater.statusLabel')}>
          <div class="pre-line update-progress-text">{progressText}</div>
        </Row>
      )}
      {u.failure && (
        <div class="settings-row update-failure">
          <span class="danger-text pre-line">✕ {u.failure.message}</span>
          {u.failure.manual && u.offer && (
            <button type="button" class="btn btn-primary" onClick={openManual}>
              {t('updater.manualDl')}
            </button>
          )}
        </div>
      )}
    </Card>
  );
}
