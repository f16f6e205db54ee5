// The page's one way to the launcher: the host's bridge object, looked up on
// every call so that a test can put a stand-in in its place before the page
// script runs. Every function answers a promise, also without a bridge.

function bridge() {
  return window.launcher;
}

// Calls a launcher command; resolves with its answer, rejects with its error text.
export async function invoke(name, args = {}) {
  return bridge().invoke(name, args);
}

// Listens to a launcher event; the handler receives {event, payload}.
export async function listen(event, handler) {
  return bridge().listen(event, handler);
}

// Opens an address in the user's default browser.
export async function openLink(url) {
  return bridge().openLink(url);
}
