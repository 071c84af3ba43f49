// The mail view's toolbar.

export function Toolbar() {
  return <div class="toolbar" role="toolbar" aria-label="toolbar" />;
}
