// The outbox page.

export function OutboxPage() {
  return <section class="outbox-page" aria-label="outbox" />;
}
