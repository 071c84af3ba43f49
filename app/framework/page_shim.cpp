/*
 * Supplies the scripts that carry calls and events between a page and the native side. invoke
 * stores its promise under a new id and dispatches "orvan:call"; the bridge script posts the call
 * to the message handler and returns the outcome as "orvan:reply" with the same id, which settles
 * the promise and forgets it. Events go the other way, from the delivery body through
 * orvanDeliverEvents and "orvan:event" to the page's receiver. The bridge script must be listening
 * before the first invoke, or that call's promise stays pending for ever.
 */
#include "framework/page_shim.hpp"

#include <string>

namespace orvan::framework {

namespace {

// Replies and events arrive as JSON text and are parsed here, once. An
// exception thrown by the page's event handler, or a payload that does not
// parse, is reported as an uncaught error of the page (its error log sees
// it) and does not stop later events.
constexpr std::string_view kMainWorld = R"js((() => {
  'use strict';
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const isArray = Array.isArray;
  const pending = new Map();
  let nextId = 1;
  let receiver = null;
  let batches = false;
  const report = (error) => { setTimeout(() => { throw error; }, 0); };
  listen.call(doc, 'orvan:reply', (ev) => {
    const d = ev.detail;
    if (d === null || typeof d !== 'object') return;
    const call = pending.get(d.id);
    if (call === undefined) return;
    pending.delete(d.id);
    if (!d.ok) { call.reject(new Error(String(d.text))); return; }
    let value;
    try { value = parse(d.text); } catch (error) { call.reject(error); return; }
    call.resolve(value);
  });
  // A delivery is one event name and the JSON array of its payloads in the
  // order they were sent, handed over in one task: to a batch receiver
  // (onEvents) in one call, else to the receiver once for each. Each
  // payload was checked as JSON on the native side; should the array still
  // not parse, the delivery is reported and dropped.
  listen.call(doc, 'orvan:event', (ev) => {
    const d = ev.detail;
    if (d === null || typeof d !== 'object' || receiver === null) return;
    let payloads;
    try { payloads = parse(d.payloads); } catch (error) { report(error); return; }
    if (!isArray(payloads) || payloads.length === 0) return;
    const event = String(d.event);
    const handler = receiver;
    if (batches) {
      try { handler(event, payloads); } catch (error) { report(error); }
      return;
    }
    for (let i = 0; i < payloads.length; i++) {
      try { handler(event, payloads[i]); } catch (error) { report(error); }
    }
  });
  const native = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        if (typeof cmd !== 'string') { reject(new TypeError('invoke: the command name must be a string')); return; }
        let text;
        try { text = stringify(args === undefined ? {} : args); } catch (error) { reject(error); return; }
        if (typeof text !== 'string') { reject(new TypeError('invoke: the arguments are not JSON')); return; }
        const id = nextId++;
        pending.set(id, { resolve, reject });
        dispatch.call(doc, new Custom('orvan:call', { detail: { id, cmd, args: text } }));
      });
    },
    onEvent(handler) { receiver = typeof handler === 'function' ? handler : null; batches = false; },
    onEvents(handler) { receiver = typeof handler === 'function' ? handler : null; batches = true; },
  };
  Object.defineProperty(window, '__orvan', { value: Object.freeze(native) });
})();
)js";

// The isolated side. A call whose detail is no object is ignored, as it has no id to answer; every
// other refusal is sent back as a failed reply, so the page's promise is rejected instead of left
// waiting. The size test adds string lengths, which JavaScript counts in UTF-16 units, and a sum
// equal to the limit still passes. The payloads stay unparsed text here, and the main world parses
// them.
constexpr std::string_view kBridgeWorldScript = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.orvan;
  const doc = document;
  const maxBytes = %MAX%;
  const reply = (id, ok, text) => {
    doc.dispatchEvent(new CustomEvent('orvan:reply', { detail: { id, ok, text } }));
  };
  doc.addEventListener('orvan:call', (ev) => {
    const d = ev.detail;
    if (d === null || typeof d !== 'object') return;
    const { id, cmd, args } = d;
    if (typeof cmd !== 'string' || typeof args !== 'string') { reply(id, false, 'invalid call'); return; }
    if (cmd.length + args.length > maxBytes) { reply(id, false, 'the call is too large'); return; }
    handler.postMessage({ cmd, args }).then(
      (text) => reply(id, true, text),
      (error) => reply(id, false, error instanceof Error ? error.message : String(error)));
  });
  window.orvanDeliverEvents = (event, payloads) => {
    doc.dispatchEvent(new CustomEvent('orvan:event', { detail: { event, payloads } }));
    return true;
  };
})();
)js";

// The typeof test yields false, not a ReferenceError, in a document where the bridge script has
// not run. True means that the DOM event was dispatched, not that the page had a receiver set.
constexpr std::string_view kDeliver =
    "return typeof orvanDeliverEvents === 'function' && orvanDeliverEvents(event, payloads);";

} // namespace

std::string_view main_world_shim() {
    return kMainWorld;
}

// Built on the first call and kept in a static string, so the returned view stays valid until the
// program exits.
std::string_view bridge_world_shim() {
    static const std::string script = [] {
        std::string text(kBridgeWorldScript);
        // Puts 268435456 (256 times 2 to the 20th) in place of the five characters of the mark.
        // The mark must stay in the script: without it find returns npos and replace throws
        // std::out_of_range.
        const auto at = text.find("%MAX%");
        text.replace(at, 5, std::to_string(kMaxCallBytes));
        return text;
    }();
    return script;
}

std::string_view deliver_events_script() {
    return kDeliver;
}

} // namespace orvan::framework
