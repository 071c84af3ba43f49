// The splash window's page: the brand and a bar that follows the start-up.

import { useEffect, useState } from 'preact/hooks';
import { logoFor } from '../../assets/logo';
import { Brand } from '../../components/Brand';
import { api } from '../../lib/api';
import { listen } from '../../lib/events';
import { mountSmallPage, prefersDark, setDocumentTheme } from '../small-page';
import { nextSplashState, SPLASH_START } from './splash-stages';
import '../../styles/splash.css';

// The window stays hidden until the page has rendered; then it asks to be shown.
const READY_DELAY_MS = 120;

function Splash({ dark }: { dark: boolean }) {
  const [state, setState] = useState(SPLASH_START);

  useEffect(() => {
    const timer = setTimeout(() => api.splashReady().catch(() => {}), READY_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    listen('boot-stage', (stage) => setState((s) => nextSplashState(s, stage)))
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  return (
    <div class="splash">
      <img class="splash-logo" src={logoFor(dark)} alt="Orvan" width={72} height={72} />
      <Brand />
      <div class="splash-track">
        <div class="splash-fill" style={{ width: `${state.progress}%` }} />
      </div>
      <div class="splash-label">{state.label}</div>
    </div>
  );
}

const dark = prefersDark();
setDocumentTheme(dark);
mountSmallPage(<Splash dark={dark} />);
