// The test pages' script: records the events the window receives, the
// reports of attacking frames, and answers a click with a command call.
const native = window.__orvan;

window.testEvents = [];
window.testFrameReports = [];
// A test may set this to make the handler throw for some events.
window.throwOnEvent = null;

native.onEvent((event, payload) => {
  window.testEvents.push({ event, payload });
  if (window.throwOnEvent && window.throwOnEvent(event, payload)) {
    throw new Error('the handler failed on purpose');
  }
});

// A test may have the page hear each delivery whole instead.
window.testDeliveries = [];
window.receiveWhole = () => {
  native.onEvents((event, payloads) => {
    window.testDeliveries.push({ event, payloads });
    for (const payload of payloads) window.testEvents.push({ event, payload });
  });
  return true;
};

window.addEventListener('message', (e) => {
  if (e.data && e.data.attackFrame) window.testFrameReports.push(e.data);
});

// Sends text straight into the page-side channel, past invoke's own
// checks, as a misbehaving page could: the native side must cope.
window.rawCall = (cmd, args) => new Promise((resolve) => {
  const id = `raw-${Math.random()}`;
  const onReply = (ev) => {
    if (!ev.detail || ev.detail.id !== id) return;
    document.removeEventListener('orvan:reply', onReply);
    resolve(ev.detail);
  };
  document.addEventListener('orvan:reply', onReply);
  document.dispatchEvent(new CustomEvent('orvan:call', { detail: { id, cmd, args } }));
});

document.getElementById('call-button').addEventListener('click', async () => {
  const out = document.getElementById('answer');
  try {
    out.textContent = await native.invoke('test_echo', { value: '你好 WebDriver' });
  } catch (error) {
    out.textContent = `error: ${error.message}`;
  }
});

window.testReady = true;
