#include "host/bridge.hpp"

namespace launcher::host {

// Runs at document start in the top frame, before any script of the page, so
// it can keep its own references to the channel and to the functions it
// relies on even if the page later replaces the globals.
std::string_view bridge_script() {
    static constexpr std::string_view source = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'launcher')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.launcher;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const randomValues = crypto.getRandomValues.bind(crypto);
  const pending = new Map();
  const listeners = new Map();

  const newId = () => {
    const bytes = new Uint8Array(16);
    randomValues(bytes);
    let id = '';
    for (const b of bytes) id += (b < 16 ? '0' : '') + b.toString(16);
    return id;
  };

  const invoke = (name, args) => new Promise((resolve, reject) => {
    if (args === undefined || args === null) args = {};
    if (typeof args !== 'object' || Array.isArray(args)) {
      reject('invalid arguments: an object is required');
      return;
    }
    let id;
    do { id = newId(); } while (pending.has(id));
    pending.set(id, { resolve, reject });
    try {
      post(stringify({ id, name: String(name), args }));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });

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

  Object.defineProperty(window, '__launcherNative', { value: Object.freeze({ settle, emit }) });
  Object.defineProperty(window, 'launcher', { value: Object.freeze({ invoke, listen, openLink }), enumerable: true });
})();
)JS";
    return source;
}

}  // namespace launcher::host
