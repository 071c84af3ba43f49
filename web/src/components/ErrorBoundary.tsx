// Around each application: a rendering error is logged and replaces the
// whole page by a panel that offers to reload it.

import { Component, type ComponentChildren } from 'preact';
import { writeFrontEndError } from '../lib/error-log';

interface State {
  error: Error | null;
}

export class ErrorBoundary extends Component<{ children: ComponentChildren }, State> {
  override state: State = { error: null };

  override componentDidCatch(error: unknown, info: { componentStack?: string }) {
    const err = error instanceof Error ? error : new Error(String(error));
    writeFrontEndError(`[render] ${err.message}\n${err.stack ?? ''}\n${info?.componentStack ?? ''}`);
    this.setState({ error: err });
  }

  override render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div class="crash-panel" role="alert">
        <h2>界面异常（已记录日志，可复测反馈）</h2>
        <div>{error.message}</div>
        <div>{error.stack ?? ''}</div>
        <button
          type="button"
          onClick={() => {
            this.setState({ error: null });
            location.reload();
          }}
        >
          重载界面
        </button>
      </div>
    );
  }
}
