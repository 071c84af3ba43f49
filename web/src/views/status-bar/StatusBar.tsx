// The status bar: fetch progress and the data directory's state.

export function StatusBar() {
  return <footer class="status-bar" aria-label="status" />;
}
