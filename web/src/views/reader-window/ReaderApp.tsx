// The application of a reader window ("index.html#win=reader&mid=<id>").

export function ReaderApp() {
  return <div class="reader-app" />;
}
