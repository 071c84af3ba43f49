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
    // Sent together rather than each after the answer to the one before,
    // which waits for this page to finish painting its first data: they
    // still arrive, and are run, in this order.
    await Promise.all([
      api.bootMarker('main_ready'),
      emit('boot-stage', 'folders_ready'),
      api.mainWindowReady(),
    ]);
  } catch {
    // No message: should the window not be shown, the splash watchdog and
    // the tray still bring it up.
  }
}
