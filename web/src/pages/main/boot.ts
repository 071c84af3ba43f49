// The end of start-up: the first data, then the boot-log marker, the splash's
// last stage and the call that closes the splash and shows this window.

import { api } from '../../lib/api';
import { emit } from '../../lib/events';
import type { AppStore } from '../../lib/store';

// A first load that never answers must not keep the window hidden for good:
// after this long the window comes up and the views fill in when the answers
// arrive.
export const FIRST_LOAD_LIMIT_MS = 15_000;

export async function runBoot(store: AppStore): Promise<void> {
  // init reports its own failures in the error dialog and never throws.
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, FIRST_LOAD_LIMIT_MS)));
  await Promise.race([store.getState().init(), limit]);
  clearTimeout(timer);
  try {
    await api.bootMarker('main_ready');
    await emit('boot-stage', 'folders_ready');
    await api.mainWindowReady();
  } catch {
    // The sequence ends here without a message; the splash watchdog and the
    // tray still bring the window up.
  }
}
