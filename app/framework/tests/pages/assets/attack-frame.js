// Runs inside frames of a test page and tries every way to the native
// side; each attempt must fail or reach nothing. The report tells the test
// that the frame's script ran at all.
const results = {};
const attempt = (name, fn) => {
  try {
    fn();
    results[name] = 'ran';
  } catch (error) {
    results[name] = `blocked: ${error.name}`;
  }
};
const call = { cmd: 'test_count', args: '{}' };
const channelEvent = () => new CustomEvent('orvan:call', { detail: { id: 1, ...call } });

attempt('messageHandler', () => window.webkit.messageHandlers.orvan.postMessage(call));
attempt('ownBridge', () => window.__orvan.invoke('test_count', {}));
attempt('parentBridge', () => parent.__orvan.invoke('test_count', {}));
attempt('ownChannel', () => document.dispatchEvent(channelEvent()));
attempt('parentChannel', () => parent.document.dispatchEvent(channelEvent()));
parent.postMessage({ attackFrame: location.href.slice(0, 40), results }, '*');
