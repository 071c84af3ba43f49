// The page of the main window and of every reader window ("index.html").

import { render } from 'preact';
import { ErrorBoundary } from '../../components/ErrorBoundary';
import { isLang } from '../../lib/i18n';
import { installErrorCapture } from '../../lib/error-log';
import { readStored, storedTheme } from '../../lib/storage';
import { appStore } from '../../lib/store';
import { applyTheme } from '../../lib/theme';
import { ReaderApp } from '../../views/reader-window/ReaderApp';
import { MainApp } from './App';
import { runBoot } from './boot';
import '../../styles/main.css';

installErrorCapture();

const root = document.getElementById('root');
if (!root) throw new Error('Orvan: #root 节点缺失');

if (location.hash.includes('win=reader')) {
  render(
    <ErrorBoundary>
      <ReaderApp />
    </ErrorBoundary>,
    root,
  );
} else {
  const stored = readStored('orvan.lang');
  const theme = storedTheme();
  appStore.setState({ lang: isLang(stored) ? stored : 'zh', theme });
  applyTheme(theme);
  // The first reads leave before the first render rather than after it:
  // their answers come back through both processes' main threads while
  // this one builds the page, and are applied once it is in the document.
  runBoot(appStore).catch(() => {});
  render(
    <ErrorBoundary>
      <MainApp />
    </ErrorBoundary>,
    root,
  );
}
