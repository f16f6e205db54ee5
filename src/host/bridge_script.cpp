#include "host/bridge.hpp"

namespace launcher::host {

// Runs at document start in the top frame, before any script of the page, so
// it can keep its own references to the functions it relies on even if the
// page later replaces the globals.
std::string_view bridge_script() {
    static constexpr std::string_view source = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'launcher')) return;
  const request = window.fetch.bind(window);
  const later = window.setTimeout.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const randomValues = crypto.getRandomValues.bind(crypto);
  const callUrl = 'launcher://localhost/__bridge/call';
  const nextUrl = 'launcher://localhost/__bridge/next';
  const pending = new Map();
  const listeners = new Map();

  const newId = () => {
    const bytes = new Uint8Array(16);
    randomValues(bytes);
    let id = '';
    for (const b of bytes) id += (b < 16 ? '0' : '') + b.toString(16);
    return id;
  };

  const settle = (id, ok, data) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) { call.reject(data); return; }
    let value;
    try { value = parse(data); } catch (e) { call.reject(String(e)); return; }
    call.resolve(value);
  };

  const emit = (event, data) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload;
    try { payload = parse(data); } catch (e) { return; }
    for (const handler of Array.from(set)) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };

  // One record a task, as separate messages would arrive: the reactions to a
  // settled call have run before the next record is handed out.
  const queue = [];
  const turn = new MessageChannel();
  turn.port1.onmessage = () => {
    const record = queue.shift();
    if (queue.length > 0) turn.port2.postMessage(null);
    if (!isArray(record)) return;
    if (record[0] === 'settle') settle(record[1], record[2] === true, record[3]);
    else if (record[0] === 'emit') emit(record[1], record[2]);
  };
  const deliver = (records) => {
    if (!isArray(records) || records.length === 0) return;
    const idle = queue.length === 0;
    for (const record of records) queue.push(record);
    if (idle) turn.port2.postMessage(null);
  };

  // Answers and events come back over one request that the launcher holds
  // until it has something to say, in the order they happened; one is always
  // open once the page has made its first call.
  let waiting = false;
  const next = () => {
    if (waiting) return;
    waiting = true;
    request(nextUrl, { method: 'POST' })
      .then((response) => (response.ok ? response.text() : Promise.reject(response.status)))
      .then((text) => {
        waiting = false;
        next();
        try { deliver(parse(text)); } catch (e) { console.error(e); }
      }, () => {
        // Not answered (the launcher is going away, or refused the page):
        // ask again a little later rather than at once.
        waiting = false;
        later(next, 1000);
      });
  };

  const invoke = (name, args) => new Promise((resolve, reject) => {
    if (args === undefined || args === null) args = {};
    if (typeof args !== 'object' || Array.isArray(args)) {
      reject('invalid arguments: an object is required');
      return;
    }
    let id;
    do { id = newId(); } while (pending.has(id));
    let body;
    try {
      body = stringify({ id, name: String(name), args });
    } catch (e) {
      reject(String(e));
      return;
    }
    pending.set(id, { resolve, reject });
    next();
    // The launcher accepts the call at once and settles it later through
    // next(); a call it never took is rejected here.
    const refused = (text) => {
      if (!pending.has(id)) return;
      pending.delete(id);
      reject(text);
    };
    request(callUrl, { method: 'POST', body })
      .then((response) => { if (!response.ok) refused(`call refused: ${response.status}`); },
            (e) => refused(String(e)));
  });

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('invalid arguments: a handler function is required');
    const name = String(event);
    return invoke('host:event.listen', { event: name }).then(() => {
      let set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      const entry = (e) => handler(e);
      set.add(entry);
      return () => { set.delete(entry); };
    });
  };

  const openLink = (url) => invoke('host:link.open', { url: String(url) });

  // Presses directly on a marked element move the window; presses on the
  // elements inside it (buttons, texts) stay with the page.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!(target instanceof Element) || !target.hasAttribute('data-launcher-drag-region')) return;
    e.preventDefault();
    const operation = e.detail === 2 ? 'host:window.internal_toggle_maximize' : 'host:window.start_dragging';
    invoke(operation, {}).catch(() => {});
  }, true);

  Object.defineProperty(window, 'launcher', { value: Object.freeze({ invoke, listen, openLink }), enumerable: true });
})();
)JS";
    return source;
}

}  // namespace launcher::host
