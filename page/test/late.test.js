// Answers that arrive after the user acted: a list or an update check asked
// for before a click must not take back what the click set, one download's
// end must not end another, and a redraw must not swallow a click whose
// press came before it.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { NO_UPDATE, closeBrowser, openPage, row } from './support/harness.js';

after(closeBrowser);

const TEN_MINUTES = 600000;
const launcherUpdate = (version) => ({
  ...NO_UPDATE,
  hasUpdate: true,
  version,
  updateType: 2,
  downloadUrl: 'https://example.invalid/launcher.zip',
  sha256: 'cd'.repeat(32),
  signature: 'c2lnbmF0dXJl',
});
const count = (name) => window.__fake.calls.filter((c) => c.name === name).length;

// Each case: the page opens, a refresh (or update check) is asked for and
// held, the user clicks, then the held answer arrives carrying the launcher's
// older view. `answered` waits until the page has taken the answer in.
describe('an answer asked for before a click does not take back what the click set', () => {
  const sized = (fields) => JSON.stringify([row('alpha', { ...fields, size: 1024 })]);
  const listAnswered = (p) => p.waitForCard('alpha', (c) => c.meta.includes('大小: 1.0 KB'), 'the held list taken in');
  const cases = [
    {
      name: 'download',
      rows: [row('alpha')],
      scripts: { download_platform: [{ hold: true }] },
      held: 'get_platforms',
      click: async (p) => {
        await p.clickAction('alpha', 'download');
        await p.emit('download-progress', { key: 'alpha', percent: 30 });
      },
      answer: { value: sized({ state: 'not_installed' }) },
      answered: listAnswered,
      shows: async (p) => {
        const card = await p.card('alpha');
        assert.deepEqual([card.badge, card.progress, card.buttons], ['下载中', { width: '30%', text: '30%' }, []]);
      },
    },
    {
      name: 'stop',
      rows: [row('alpha', { state: 'connected', installedVersion: '2.0.0' })],
      held: 'get_platforms',
      click: async (p) => {
        await p.clickAction('alpha', 'stop');
        await p.waitForBadge('alpha', '已安装');
      },
      answer: { value: sized({ state: 'connected', installedVersion: '2.0.0' }) },
      answered: listAnswered,
      shows: async (p) => {
        const card = await p.card('alpha');
        assert.deepEqual([card.badge, card.buttons.map((b) => b.text)], ['已安装', ['启动']]);
        // The next refresh, asked for after the stop, shows the launcher's word again.
        await p.setScript('get_platforms', [{ value: sized({ state: 'connected', installedVersion: '2.0.0' }) }]);
        await p.tick(8000);
        await p.waitForBadge('alpha', '运行中');
      },
    },
    {
      name: 'launch',
      rows: [row('alpha', { state: 'installed', installedVersion: '2.0.0' })],
      scripts: { launch_platform: [{ hold: true }] },
      held: 'get_platforms',
      click: async (p) => {
        await p.clickAction('alpha', 'launch');
        await p.waitForBadge('alpha', '启动中');
      },
      answer: { value: sized({ state: 'installed', installedVersion: '2.0.0' }) },
      answered: listAnswered,
      shows: async (p) => assert.equal((await p.card('alpha')).badge, '启动中'),
    },
    {
      name: 'launcher update',
      scripts: {
        check_launcher_update: [{ value: launcherUpdate('1.2.0') }, { hold: true }],
        update_launcher: [{ hold: true }],
      },
      held: 'check_launcher_update',
      wait: TEN_MINUTES,
      click: async (p) => {
        await p.until('the bar', () => document.getElementById('update-bar').classList.contains('show'));
        await p.click('#update-download-btn');
      },
      answer: { value: launcherUpdate('1.3.0') },
      answered: (p) => p.untilConsole(`launcher update info: ${JSON.stringify(launcherUpdate('1.3.0'))}`),
      shows: async (p) => {
        const bar = await p.updateBar();
        assert.deepEqual([bar.text, bar.button, bar.buttonDisabled], ['推荐更新 v1.2.0', '下载中 0%', true]);
        await p.emit('update-progress', { percent: 55 });
        assert.equal((await p.updateBar()).button, '下载中 55%');
        assert.equal((await p.calls('update_launcher')).length, 1);
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const rows = c.rows ?? [row('alpha')];
      const scripts = { ...c.scripts };
      if (c.held === 'get_platforms') scripts.get_platforms = [{ value: JSON.stringify(rows) }, { hold: true }];
      const p = await openPage({ rows, scripts });
      try {
        await p.waitForView('platform-list');
        // The check that shows the bar at start must be answered before the held one is asked.
        await p.until('the first update check', () => window.__fake.calls.some((call) => call.name === 'check_launcher_update'));
        await p.tick(c.wait ?? 8000);
        await p.until(`a held ${c.held}`, (name) => window.__fake.held.some((h) => h.name === name), c.held);
        await c.click(p);
        await p.release(c.held, c.answer);
        await c.answered(p);
        await c.shows(p);
        assert.deepEqual(await p.alerts(), []);
      } finally {
        await p.close();
      }
    });
  }
});

test('two downloads at once: the first one ending leaves the second downloading, and it cannot be started again', async () => {
  const start = [row('alpha'), row('beta')];
  const afterAlpha = [row('alpha', { state: 'installed', installedVersion: '2.0.0', size: 2048 }), row('beta')];
  const p = await openPage({
    rows: start,
    scripts: {
      get_platforms: [{ value: JSON.stringify(start) }, { value: JSON.stringify(afterAlpha) }],
      download_platform: [{ hold: true }],
    },
  });
  try {
    await p.waitForView('platform-list');
    await p.clickAction('alpha', 'download');
    await p.clickAction('beta', 'download');
    await p.emit('download-progress', { key: 'beta', percent: 40 });
    await p.emit('download-progress', { key: 'alpha', status: 'completed', percent: 100 });
    await p.waitForBadge('alpha', '已安装');

    await p.release('download_platform', { value: { ok: true } });
    await p.waitForCard('alpha', (c) => c.meta.includes('大小: 2.0 KB'), 'the list load after the first download');
    let beta = await p.card('beta');
    assert.deepEqual([beta.badge, beta.progress, beta.buttons], ['下载中', { width: '40%', text: '40%' }, []]);

    // Not even a download request that gets past the progress block starts a second call.
    await p.page.evaluate(() => {
      const b = document.createElement('button');
      b.setAttribute('data-action', 'download');
      b.setAttribute('data-key', 'beta');
      document.querySelector('[data-key="beta"] .platform-actions').append(b);
      b.click();
    });
    // Refreshes stay off while it downloads.
    await p.tick(8000);
    assert.equal(await p.page.evaluate(count, 'get_platforms'), 2);
    assert.deepEqual((await p.calls('download_platform')).map((c) => c.args), [{ key: 'alpha' }, { key: 'beta' }]);

    await p.emit('download-progress', { key: 'beta', percent: 75 });
    beta = await p.waitForCard('beta', (c) => c.progress?.text === '75%', '75%');
    assert.equal(beta.badge, '下载中');
    await p.emit('download-progress', { key: 'beta', status: 'completed', percent: 100 });
    const bothInstalled = [afterAlpha[0], row('beta', { state: 'installed', installedVersion: '2.0.0', size: 4096 })];
    await p.setScript('get_platforms', [{ value: JSON.stringify(bothInstalled) }]);
    await p.release('download_platform', { value: { ok: true } });
    beta = await p.waitForCard('beta', (c) => c.meta.includes('大小: 4.0 KB'), 'the list load after the second download');
    assert.deepEqual([beta.badge, beta.buttons.map((b) => b.text)], ['已安装', ['启动']]);
    assert.deepEqual(await p.alerts(), []);
  } finally {
    await p.close();
  }
});

describe('redraws and clicks', () => {
  // A press on alpha's "启动", a refresh that changes the list, then the release.
  const cases = [
    { name: 'another card changes', answer: [row('alpha', { state: 'installed' }), row('beta', { state: 'connected' })], redrawn: ['beta', '运行中'] },
    { name: "the pressed card's details change", answer: [row('alpha', { state: 'installed', size: 1024 }), row('beta')], redrawn: ['alpha', '已安装', '大小: 1.0 KB'] },
  ];
  for (const c of cases) {
    test(`a press and release that straddle a redraw still click when ${c.name}`, async () => {
      const p = await openPage({ rows: [row('alpha', { state: 'installed' }), row('beta')], scripts: { launch_platform: [{ hold: true }] } });
      try {
        await p.waitForView('platform-list');
        const box = await p.page.locator('.platform-card[data-key="alpha"] [data-action="launch"]').boundingBox();
        await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await p.page.mouse.down();
        await p.setScript('get_platforms', [{ value: JSON.stringify(c.answer) }]);
        await p.tick(8000);
        const [key, badge, meta] = c.redrawn;
        await p.waitForCard(key, (card) => card.badge === badge && (!meta || card.meta.includes(meta)), 'the redraw');
        await p.page.mouse.up();
        await p.waitForBadge('alpha', '启动中');
        assert.deepEqual((await p.calls('launch_platform')).map((call) => call.args), [{ key: 'alpha' }]);
      } finally {
        await p.close();
      }
    });
  }

  test('a refresh that changes nothing leaves the list untouched', async () => {
    const rows = [row('alpha', { state: 'installed', size: 1536 }), row('beta', { state: 'connected' })];
    const p = await openPage({ rows });
    try {
      await p.waitForView('platform-list');
      await p.page.evaluate(() => {
        window.__mutations = 0;
        window.__card = document.querySelector('.platform-card');
        new MutationObserver((records) => {
          window.__mutations += records.length;
        }).observe(document.getElementById('platform-list'), { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await p.tick(8000);
      await p.until('a refresh', () => window.__fake.calls.filter((c) => c.name === 'get_platforms').length === 2);
      assert.equal(await p.page.evaluate(() => window.__mutations), 0);
      assert.ok(await p.page.evaluate(() => window.__card === document.querySelector('.platform-card')));

      // A refresh that does change something is drawn.
      await p.setScript('get_platforms', [{ value: JSON.stringify([rows[0], row('beta', { state: 'installed' })]) }]);
      await p.tick(8000);
      await p.waitForBadge('beta', '已安装');
      assert.ok(await p.page.evaluate(() => window.__mutations > 0));
    } finally {
      await p.close();
    }
  });
});
