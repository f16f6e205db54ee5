// Runs the built page in Debian's Chromium against a stand-in for the
// launcher's bridge whose answers, rejections, holds and events each test
// controls, with the page's clock under the test's control too.
//
// The page comes from PAGE_DIST (the program's build puts it there); without
// it the page is built into a temporary folder first.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const PAGE_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const ORIGIN = 'http://launcher.test';
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
// A fixed start for the page's clock: 2026-01-01 00:00:00 UTC.
export const START_TIME = Date.UTC(2026, 0, 1);
const WAIT_LIMIT_MS = 5000;

let builtDist;
function pageDist() {
  if (process.env.PAGE_DIST) return process.env.PAGE_DIST;
  if (!builtDist) {
    builtDist = path.join(mkdtempSync(path.join(os.tmpdir(), 'launcher-page-')), 'dist');
    execFileSync(process.execPath, [path.join(PAGE_ROOT, 'build.mjs'), builtDist], { stdio: 'inherit' });
  }
  return builtDist;
}

const CONTENT_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.json': 'application/json' };

// A platform row as the launcher sends it.
export function row(key, fields = {}) {
  return {
    key,
    name: key.toUpperCase(),
    exeName: `${key}.exe`,
    color: '#7C3AED',
    remoteVersion: '2.0.0',
    installedVersion: '',
    downloadUrl: `https://example.invalid/${key}.zip`,
    downloadUrls: [`https://example.invalid/${key}.zip`],
    sha256: 'ab'.repeat(32),
    signature: 'c2ln',
    size: 0,
    updateType: 3,
    state: 'not_installed',
    pid: 0,
    downloadPercent: 0,
    ...fields,
  };
}

export const NO_UPDATE = {
  hasUpdate: false,
  version: '',
  updateType: 3,
  downloadUrl: '',
  sha256: '',
  signature: '',
  fileSize: 0,
  releaseNotes: '',
};

// Runs in the page before its own script: the stand-in bridge. Each command
// answers by its script, a list of steps of which the last one repeats:
// {value}, {error} (rejects with that value), {errorMessage} (rejects with an
// Error) or {hold} (waits until the test releases it).
function installFakeBridge(scripts) {
  const fake = { calls: [], scripts, held: [], listeners: {}, alerts: [], links: [] };
  const nextStep = (name) => {
    const list = fake.scripts[name];
    if (!list || list.length === 0) return { value: null };
    return list.length > 1 ? list.shift() : list[0];
  };
  const settle = (step, resolve, reject) => {
    if ('errorMessage' in step) reject(new Error(step.errorMessage));
    else if ('error' in step) reject(step.error);
    else resolve(step.value);
  };
  const answer = (name, args) =>
    new Promise((resolve, reject) => {
      const step = nextStep(name);
      if (step.hold) fake.held.push({ name, args, resolve, reject });
      else settle(step, resolve, reject);
    });
  fake.release = (name, step) => {
    const i = fake.held.findIndex((h) => h.name === name);
    if (i < 0) return false;
    const [held] = fake.held.splice(i, 1);
    settle(step, held.resolve, held.reject);
    return true;
  };
  fake.emit = (event, payload) => {
    for (const handler of fake.listeners[event] || []) handler({ event, payload });
  };
  window.launcher = Object.freeze({
    invoke(name, args) {
      fake.calls.push({ name, args });
      return answer(name, args);
    },
    listen(event, handler) {
      fake.calls.push({ name: 'listen', args: { event } });
      (fake.listeners[event] ||= []).push(handler);
      return answer('listen', { event }).then(() => () => {});
    },
    openLink(url) {
      fake.calls.push({ name: 'openLink', args: { url } });
      return answer('openLink', { url });
    },
  });
  window.alert = (text) => fake.alerts.push(String(text));
  window.__fake = fake;
}

let browser;
async function sharedBrowser() {
  if (!browser) {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  }
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = undefined;
}

// Opens the page with the given command scripts (merged over answers that
// load a list of `rows`). Answers helpers bound to that page.
export async function openPage({ rows = [row('alpha')], scripts = {} } = {}) {
  const dist = pageDist();
  const context = await (await sharedBrowser()).newContext({ viewport: { width: 700, height: 600 } });
  await context.route(`${ORIGIN}/**`, (route) => {
    let file = new URL(route.request().url()).pathname;
    if (file === '/' || !existsSync(path.join(dist, file))) file = '/index.html';
    route.fulfill({
      body: readFileSync(path.join(dist, file)),
      contentType: CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
    });
  });
  // Paused from the start: the installed clock would otherwise follow real
  // time, and a slow machine would move Date.now() and the page's timers
  // between the test's own ticks.
  await context.clock.install({ time: START_TIME - 60_000 });
  await context.clock.pauseAt(START_TIME);
  const allScripts = {
    get_version: [{ value: '1.1.7' }],
    get_platforms: [{ value: JSON.stringify(rows) }],
    check_launcher_update: [{ value: NO_UPDATE }],
    download_platform: [{ value: { ok: true } }],
    launch_platform: [{ value: { ok: true, pid: 4100 } }],
    stop_platform: [{ value: { ok: true } }],
    update_launcher: [{ value: { ok: true } }],
    listen: [{ value: null }],
    openLink: [{ value: null }],
    ...scripts,
  };
  await context.addInitScript(installFakeBridge, allScripts);
  const page = await context.newPage();
  const console = [];
  const pageErrors = [];
  page.on('console', (message) => console.push(message.text()));
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.goto(`${ORIGIN}/index.html`);
  return new PageUnderTest(context, page, console, pageErrors);
}

export class PageUnderTest {
  constructor(context, page, console, pageErrors) {
    this.context = context;
    this.page = page;
    this.console = console;
    this.pageErrors = pageErrors;
  }

  close() {
    return this.context.close();
  }

  // Polls a condition in the page until it holds; explicit waits, no sleeps.
  async until(description, fn, arg) {
    const deadline = Date.now() + WAIT_LIMIT_MS;
    let last;
    for (;;) {
      last = await this.page.evaluate(fn, arg);
      if (last) return last;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${description}; last: ${JSON.stringify(last)}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // Waits for a console line that starts with `prefix`.
  async untilConsole(prefix) {
    const deadline = Date.now() + WAIT_LIMIT_MS;
    while (!this.console.some((line) => line.startsWith(prefix))) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for the console line ${prefix}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  calls(name) {
    return this.page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name);
  }

  alerts() {
    return this.page.evaluate(() => window.__fake.alerts);
  }

  links() {
    return this.page.evaluate(() => window.__fake.links);
  }

  // Settles the oldest held call of a command; waits until there is one.
  async release(name, step) {
    await this.until(`a held ${name}`, (n) => window.__fake.held.some((h) => h.name === n), name);
    await this.page.evaluate(([n, s]) => window.__fake.release(n, s), [name, step]);
  }

  setScript(name, steps) {
    return this.page.evaluate(([n, s]) => {
      window.__fake.scripts[n] = s;
    }, [name, steps]);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  }

  // Advances the page's clock, running the timers that fall due.
  tick(ms) {
    return this.context.clock.runFor(ms);
  }

  click(selector) {
    return this.page.click(selector);
  }

  // Which view shows, and the texts around it.
  view() {
    return this.page.evaluate(() => {
      const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
      const text = (id) => document.getElementById(id).textContent;
      return {
        view: ['loading-state', 'error-state', 'platform-list'].filter(shown).join(','),
        loading: text('loading-text'),
        error: text('error-msg'),
        subtitle: text('subtitle'),
        version: text('titlebar-version'),
      };
    });
  }

  async waitForView(view) {
    await this.until(`the ${view} view`, (v) => {
      const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
      return ['loading-state', 'error-state', 'platform-list'].filter(shown).join(',') === v;
    }, view);
    return this.view();
  }

  // What one card shows; nothing when no card has the key.
  card(key) {
    return this.page.evaluate((k) => {
      const card = [...document.querySelectorAll('.platform-card')].find((c) => c.getAttribute('data-key') === k);
      if (!card) return null;
      const badge = card.querySelector('.platform-state-badge');
      const fill = card.querySelector('.progress-bar-fill');
      return {
        name: card.querySelector('.platform-name').textContent,
        icon: card.querySelector('.platform-icon').textContent,
        badge: badge.textContent,
        badgeClass: badge.className,
        meta: [...card.querySelectorAll('.platform-meta span')].map((s) => s.textContent),
        buttons: [...card.querySelectorAll('.platform-actions button')].map((b) => ({
          text: b.textContent,
          className: b.className,
          action: b.getAttribute('data-action'),
          key: b.getAttribute('data-key'),
          disabled: b.disabled,
        })),
        progress: fill ? { width: fill.style.width, text: card.querySelector('.progress-text').textContent } : null,
      };
    }, key);
  }

  async waitForCard(key, predicate, description) {
    const deadline = Date.now() + WAIT_LIMIT_MS;
    let last;
    for (;;) {
      last = await this.card(key);
      if (last && predicate(last)) return last;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${key}: ${description}; last: ${JSON.stringify(last)}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  waitForBadge(key, badge) {
    return this.waitForCard(key, (c) => c.badge === badge, `badge ${badge}`);
  }

  clickAction(key, action) {
    return this.page.click(`.platform-card[data-key=${JSON.stringify(key)}] [data-action=${JSON.stringify(action)}]`);
  }

  updateBar() {
    return this.page.evaluate(() => {
      const bar = document.getElementById('update-bar');
      const button = document.getElementById('update-download-btn');
      return {
        shown: bar.classList.contains('show') && getComputedStyle(bar).display !== 'none',
        text: document.getElementById('update-text').textContent,
        button: button.textContent,
        buttonDisabled: button.disabled,
        closeShown: getComputedStyle(document.getElementById('update-close-btn')).display !== 'none',
        borderColor: getComputedStyle(bar).borderTopColor,
        color: getComputedStyle(bar).color,
      };
    });
  }
}
