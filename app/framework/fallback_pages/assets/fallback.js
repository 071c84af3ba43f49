// Stands in for the front end when the program was built without it: the
// windows still open and close as the start-up sequence expects.
const page = location.pathname;
if (page === '/splash.html') window.__orvan.invoke('splash_ready').catch(() => {});
if (page === '/index.html') window.__orvan.invoke('main_window_ready').catch(() => {});
