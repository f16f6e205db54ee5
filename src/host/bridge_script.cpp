/*
 * Returns the page-side half of the bridge as one JavaScript source, which the host injects into
 * the top frame at document start. The script exposes a frozen window.launcher with invoke, listen
 * and openLink. invoke posts {id, name, args} to the call path and keeps the promise in a map
 * until a settle record with that id arrives. Records come back over one held request to the next
 * path, which is reopened as each answer lands. Ids are 16 random bytes written as 32 lower-case
 * hex digits, padded per byte, which is the form the host's id check demands.
 */
#include "host/bridge.hpp"

namespace launcher::host {

// Runs at document start in the top frame, before any script of the page, so
// it can keep its own references to the functions it relies on even if the
// page later replaces the globals.
std::string_view bridge_script() {
    // Records are handed out one per task. Take a batch of three arriving while the queue is
    // empty: the first record is handled at once in the answer's own task, and the other two are
    // queued with one channel message posted. That message's handler shifts the second record,
    // posts one more turn because one still waits, then handles it. The last turn handles the
    // third record and posts nothing. A batch that arrives while records still wait is appended
    // behind them and carried by the turns already running. A next answer outside 2xx retries
    // after 1000 ms. A 2xx answer reopens the request before its records are delivered.
    static constexpr std::string_view source = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'launcher')) return;
  // Plain requests with callbacks rather than fetch() and its chains of
  // promises: the few calls of a page's start then stay below the engine's
  // threshold for compiling code, and its compilers are never loaded.
  const Request = window.XMLHttpRequest;
  const open = Function.prototype.call.bind(Request.prototype.open);
  const send = Function.prototype.call.bind(Request.prototype.send);
  // Posts body to url; done(status, text) once answered, status 0 when the
  // request failed on its way.
  const post = (url, body, done) => {
    const xhr = new Request();
    open(xhr, 'POST', url);
    xhr.onload = () => done(xhr.status, xhr.responseText);
    xhr.onerror = xhr.onabort = () => done(0, '');
    send(xhr, body);
  };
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
    for (let i = 0; i < bytes.length; ++i) id += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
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
    const handlers = Array.from(set);
    for (let i = 0; i < handlers.length; ++i) {
      try { handlers[i]({ event, payload }); } catch (e) { console.error(e); }
    }
  };

  // One record a task, as separate messages would arrive: the reactions to a
  // settled call have run before the next record is handed out. An answer
  // arrives in a task of its own, so its first record is handed out at once;
  // only the rest of a batch waits for turns of a channel, made when first
  // needed.
  const handle = (record) => {
    if (!isArray(record)) return;
    if (record[0] === 'settle') settle(record[1], record[2] === true, record[3]);
    else if (record[0] === 'emit') emit(record[1], record[2]);
  };
  const queue = [];
  let turn = null;
  const nextTurn = () => {
    if (!turn) {
      turn = new MessageChannel();
      turn.port1.onmessage = () => {
        const record = queue.shift();
        if (queue.length > 0) nextTurn();
        handle(record);
      };
    }
    turn.port2.postMessage(null);
  };
  const deliver = (records) => {
    if (!isArray(records) || records.length === 0) return;
    const idle = queue.length === 0;
    for (let i = idle ? 1 : 0; i < records.length; ++i) queue.push(records[i]);
    if (!idle) return;
    if (queue.length > 0) nextTurn();
    handle(records[0]);
  };

  // Answers and events come back over one request that the launcher holds
  // until it has something to say, in the order they happened; one is always
  // open once the page has made its first call.
  let waiting = false;
  const next = () => {
    if (waiting) return;
    waiting = true;
    post(nextUrl, null, (status, text) => {
      waiting = false;
      if (status < 200 || status > 299) {
        // Not answered (the launcher is going away, or refused the page):
        // ask again a little later rather than at once.
        later(next, 1000);
        return;
      }
      next();
      try { deliver(parse(text)); } catch (e) { console.error(e); }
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
    post(callUrl, body, (status) => {
      if (status === 0) refused('调用失败');
      else if (status < 200 || status > 299) refused(`调用被拒绝: ${status}`);
    });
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
    // The literal has static storage, so the returned view stays valid for the whole run and the
    // host can copy it whenever it builds a view.
    return source;
}

}  // namespace launcher::host
