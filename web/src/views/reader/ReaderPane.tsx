// The reader pane: the open message.

export function ReaderPane() {
  return <section class="reader-pane-body" aria-label="reader" />;
}
