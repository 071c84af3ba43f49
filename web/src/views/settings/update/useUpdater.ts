// The update card's state, its event subscriptions and its automatic-check
// timer. They live as long as the settings page is shown, whichever tab is
// open, so the settings page holds this hook and hands the state down.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../../lib/api';
import { onUpdateProgress, onUpdateResult, type Unlisten } from '../../../lib/events';
import { readStored, writeStored } from '../../../lib/storage';
import { useApp } from '../../../lib/store';
import type { UpdateInfoDto } from '../../../lib/types';
import {
  autoCheckDelay,
  checkOutcome,
  lastCheckAt,
  STORE_AUTO,
  STORE_IGNORED,
  STORE_LAST_CHECK,
  type CheckStatus,
} from './update-check';

// After a refused perform_update call the buttons come back this much later;
// the reason, if any, arrives through "update-result".
export const PERFORM_RESET_MS = 500;

export interface UpdateFailure {
  manual: boolean;
  message: string;
}

export interface UpdaterState {
  checking: boolean;
  offer: UpdateInfoDto | null;
  status: CheckStatus;
  bannerVersion: string | null;
  auto: boolean;
  performing: boolean;
  percent: number | null;
  progressText: string;
  // The progress text is the dictionary's start text until the back end
  // reports its own.
  progressStarting: boolean;
  failure: UpdateFailure | null;
}

export interface Updater extends UpdaterState {
  check(): void;
  perform(): void;
  setAuto(on: boolean): void;
  later(): void;
  ignore(): void;
}

const initial = (): UpdaterState => ({
  checking: false,
  offer: null,
  status: 'idle',
  bannerVersion: null,
  auto: readStored(STORE_AUTO) !== '0',
  performing: false,
  percent: null,
  progressText: '',
  progressStarting: false,
  failure: null,
});

export function useUpdater(): Updater {
  const [state, setState] = useState<UpdaterState>(initial);
  const patch = (p: Partial<UpdaterState>) => setState((s) => ({ ...s, ...p }));
  const checking = useRef(false);
  const live = useRef(true);
  const intervalHours = useApp((s) => s.updateCheckIntervalHours);

  const check = useCallback(() => {
    if (checking.current) return;
    checking.current = true;
    patch({ checking: true, status: 'idle', bannerVersion: null });
    api
      .checkUpdate()
      .then((answer) => {
        const outcome = checkOutcome(answer, readStored(STORE_IGNORED) ?? '');
        if (live.current) patch({ offer: outcome.offer, status: outcome.status, bannerVersion: outcome.version });
      })
      .catch(() => {
        if (live.current) patch({ status: 'fail' });
      })
      .finally(() => {
        checking.current = false;
        writeStored(STORE_LAST_CHECK, String(Date.now()));
        if (live.current) patch({ checking: false });
      });
  }, []);

  useEffect(() => {
    live.current = true;
    let stops: Unlisten[] = [];
    const keep = (stop: Unlisten) => (live.current ? stops.push(stop) : stop());
    onUpdateProgress((p) =>
      patch({
        percent: typeof p.percent === 'number' && Number.isFinite(p.percent) ? p.percent : null,
        progressText: String(p.message ?? ''),
        progressStarting: false,
      }),
    )
      .then(keep)
      .catch(() => {});
    onUpdateResult((p) => {
      if (p.ok === true) patch({ percent: 100, progressText: String(p.message ?? ''), progressStarting: false });
      else patch({ performing: false, failure: { manual: p.manualFallback === true, message: String(p.message ?? '') } });
    })
      .then(keep)
      .catch(() => {});
    return () => {
      live.current = false;
      stops.forEach((stop) => stop());
      stops = [];
    };
  }, []);

  // The automatic check, re-armed when the switch or the interval changes.
  useEffect(() => {
    if (!state.auto) return undefined;
    const delay = autoCheckDelay(lastCheckAt(readStored(STORE_LAST_CHECK)), Date.now(), intervalHours);
    const timer = setTimeout(check, delay);
    return () => clearTimeout(timer);
  }, [state.auto, intervalHours, check]);

  const perform = () => {
    if (!state.offer || state.performing) return;
    patch({ performing: true, failure: null, percent: 0, progressText: '', progressStarting: true });
    api.performUpdate().catch(() => {
      setTimeout(() => live.current && patch({ performing: false }), PERFORM_RESET_MS);
    });
  };

  return {
    ...state,
    check,
    perform,
    setAuto(on) {
      writeStored(STORE_AUTO, on ? '1' : '0');
      patch({ auto: on });
    },
    later: () => patch({ offer: null }),
    ignore() {
      if (state.offer) writeStored(STORE_IGNORED, state.offer.version);
      patch({ offer: null });
    },
  };
}
