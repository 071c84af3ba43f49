// The thread list with its search box and pages.

export function ThreadList() {
  return <section class="thread-list" aria-label="threads" />;
}
