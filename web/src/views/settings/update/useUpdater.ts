// The update card's state, its event subscriptions and its automatic-check
// timer. They live as long as the settings page is shown, whichever tab is
// open, so the settings page holds this hook and hands the state down.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../../lib/api';
import { techText } from '../../../lib/errors';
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

// After a refused perform_update call the buttons come back this much later.
// The reason of a failed run arrives through "update-result"; a request
// refused before any run began (another run under way, or one installed and
// waiting for the restart) sends none, and then the answer tells it.
export const PERFORM_RESET_MS = 500;

// The message of perform_update's error text "{phase}|{message}".
export function refusalMessage(error: unknown): string {
  const text = techText(error);
  return text.replace(/^[a-z_]+\|/, '');
}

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
  // Whether an "update-result" came since the last update was started.
  const resultHeard = useRef(false);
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
      resultHeard.current = true;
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
    resultHeard.current = false;
    patch({ performing: true, failure: null, percent: 0, progressText: '', progressStarting: true });
    api.performUpdate().catch((error: unknown) => {
      setTimeout(() => {
        if (!live.current) return;
        if (resultHeard.current) patch({ performing: false });
        // Nothing started: no progress of its own to show either.
        else
          patch({
            performing: false,
            progressText: '',
            progressStarting: false,
            failure: { manual: false, message: refusalMessage(error) },
          });
      }, PERFORM_RESET_MS);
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
