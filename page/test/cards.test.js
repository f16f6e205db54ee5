// Platform cards: what each state offers, and the download, launch and stop
// flows with their progress events and the periodic refresh.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, row } from './support/harness.js';

after(closeBrowser);

const button = (className, text, action, key = 'alpha') => ({
  text,
  className: `btn ${className}`,
  action,
  key: action ? key : null,
  disabled: action === null,
});

describe('card actions by state', () => {
  const cases = [
    { state: 'not_installed', badge: '未安装', buttons: [button('btn-primary', '下载', 'download')] },
    { state: 'installed', badge: '已安装', buttons: [button('btn-success', '启动', 'launch')] },
    { state: 'connected', badge: '运行中', buttons: [button('btn-danger', '停止', 'stop')] },
    { state: 'launching', badge: '启动中', buttons: [button('btn-success', '启动中...', null)] },
    {
      state: 'update_available',
      updateType: 1,
      badge: '可更新',
      buttons: [button('btn-danger', '必须更新', 'download')],
    },
    {
      state: 'update_available',
      updateType: 2,
      badge: '可更新',
      buttons: [button('btn-warning', '更新', 'download'), button('btn-success', '启动', 'launch')],
    },
    {
      state: 'update_available',
      updateType: 3,
      badge: '可更新',
      buttons: [button('btn-warning', '更新', 'download'), button('btn-success', '启动', 'launch')],
    },
    { state: 'downloading', badge: '下载中', buttons: [], progress: { width: '0%', text: '0%' } },
    {
      state: 'downloading',
      downloadPercent: 37.6,
      badge: '下载中',
      buttons: [],
      progress: { width: '37.6%', text: '38%' },
    },
    { state: 'paused', badge: 'paused', buttons: [button('btn-primary', '下载', 'download')] },
  ];
  for (const c of cases) {
    test(`${c.state}${c.updateType ? ` with update type ${c.updateType}` : ''}${c.downloadPercent ? ' at a percent' : ''}`, async () => {
      const fields = { state: c.state, updateType: c.updateType ?? 3, downloadPercent: c.downloadPercent ?? 0 };
      const p = await openPage({ rows: [row('alpha', fields)] });
      try {
        await p.waitForView('platform-list');
        const card = await p.card('alpha');
        assert.equal(card.badge, c.badge);
        assert.equal(card.badgeClass, `platform-state-badge state-${c.state}`);
        assert.deepEqual(card.buttons, c.buttons);
        assert.deepEqual(card.progress, c.progress ?? null);
      } finally {
        await p.close();
      }
    });
  }
});

test('card texts and colours: version, size, name fall-backs and the colour check', async () => {
  const rows = [
    row('a', { name: '抖店', installedVersion: '1.0.0', remoteVersion: '1.2.0', size: 1536, color: '#06D6A0' }),
    row('b', { name: '', installedVersion: '1.2.0', remoteVersion: '1.2.0', size: 0, color: 'red' }),
    row('c', { name: '𝔸lpha', installedVersion: '', remoteVersion: '', size: -5, color: '#abc' }),
  ];
  const p = await openPage({ rows });
  try {
    await p.waitForView('platform-list');
    assert.deepEqual((await p.card('a')).meta, ['版本: 1.0.0 → 1.2.0', '大小: 1.5 KB']);
    const b = await p.card('b');
    assert.deepEqual([b.name, b.icon, b.meta], ['b', '?', ['版本: 1.2.0']]);
    const c = await p.card('c');
    assert.deepEqual([c.icon, c.meta], ['𝔸', ['版本: -']]);
    const colours = await p.page.evaluate(() =>
      [...document.querySelectorAll('.platform-card')].map((card) => [
        getComputedStyle(card.querySelector('.platform-color-bar')).backgroundColor,
        card.querySelector('.platform-icon').getAttribute('style'),
      ]),
    );
    assert.deepEqual(colours, [
      ['rgb(6, 214, 160)', 'color: #06D6A0; background: #06D6A022'],
      ['rgb(99, 102, 241)', 'color: #6366f1; background: #6366f122'],
      ['rgb(170, 187, 204)', 'color: #abc; background: #abc22'],
    ]);
  } finally {
    await p.close();
  }
});

test('cards stand in the order of the answer, unsorted, on the first load and after a refresh', async () => {
  // Each card as "key name buttonKey": a button must act on its own card.
  const shown = () =>
    [...document.querySelectorAll('.platform-card')].map((card) =>
      [
        card.getAttribute('data-key'),
        card.querySelector('.platform-name').textContent,
        ...[...card.querySelectorAll('.platform-actions button')].map((b) => b.getAttribute('data-key')),
      ].join(' '),
    );
  const answer = (keys) => ({ value: JSON.stringify(keys.map((key) => row(key))) });
  const first = ['zeta', 'alpha', 'mid', 'beta'];
  const then = ['mid', 'zeta', 'beta', 'alpha'];
  const p = await openPage({ scripts: { get_platforms: [answer(first), answer(then)] } });
  try {
    await p.waitForView('platform-list');
    assert.deepEqual(await p.page.evaluate(shown), first.map((k) => `${k} ${k.toUpperCase()} ${k}`));
    await p.tick(8000);
    const firstKey = (want) => document.querySelector('.platform-card').getAttribute('data-key') === want;
    await p.until('the refreshed order', firstKey, then[0]);
    assert.deepEqual(await p.page.evaluate(shown), then.map((k) => `${k} ${k.toUpperCase()} ${k}`));
  } finally {
    await p.close();
  }
});

describe('download', () => {
  test('progress in place, phases, completion and the list load after it', async () => {
    const fresh = [row('alpha', { state: 'installed', installedVersion: '2.0.0' }), row('beta', { state: 'installed' })];
    const p = await openPage({
      rows: [row('alpha'), row('beta', { state: 'connected' })],
      scripts: { download_platform: [{ hold: true }] },
    });
    try {
      await p.waitForView('platform-list');
      await p.clickAction('alpha', 'download');
      let card = await p.waitForBadge('alpha', '下载中');
      assert.deepEqual(card.progress, { width: '0%', text: '0%' });
      assert.deepEqual((await p.calls('download_platform')).map((c) => c.args), [{ key: 'alpha' }]);

      // A percent changes the progress in place: the same element, no new render.
      await p.page.evaluate(() => {
        window.__fill = document.querySelector('[data-key="alpha"] .progress-bar-fill');
      });
      await p.emit('download-progress', { key: 'alpha', percent: 42.4 });
      card = await p.waitForCard('alpha', (c) => c.progress.text === '42%', '42%');
      assert.equal(card.progress.width, '42.4%');
      assert.ok(await p.page.evaluate(() => window.__fill === document.querySelector('[data-key="alpha"] .progress-bar-fill')));

      for (const [status, text] of [['verifying', '校验中...'], ['installing', '安装中...']]) {
        await p.emit('download-progress', { key: 'alpha', status, text: '别的文字' });
        card = await p.waitForCard('alpha', (c) => c.progress?.text === text, text);
        assert.equal(card.progress.width, '100%');
      }

      // A refresh while a card downloads is skipped.
      await p.tick(8000);
      assert.equal((await p.calls('get_platforms')).length, 1);

      await p.emit('download-progress', { key: 'alpha', percent: 100, status: 'completed' });
      card = await p.waitForBadge('alpha', '已安装');
      assert.deepEqual(card.meta, ['版本: 2.0.0']);

      await p.setScript('get_platforms', [{ value: JSON.stringify(fresh) }]);
      await p.release('download_platform', { value: { ok: true } });
      await p.until('the list load', () => window.__fake.calls.filter((c) => c.name === 'get_platforms').length === 2);
      // A card that showed running keeps it after the list load.
      assert.equal((await p.waitForBadge('beta', '运行中')).badge, '运行中');
      assert.deepEqual(await p.alerts(), []);
    } finally {
      await p.close();
    }
  });

  const failures = [
    { name: 'a rejected download', download: { error: 'SHA256校验失败' }, alert: '下载失败: SHA256校验失败' },
    { name: 'a rejected list load', listLoad: { error: '列表失败' }, alert: '下载失败: 列表失败' },
    { name: 'a list load that does not parse', listLoad: { value: '{' }, alertStartsWith: '下载失败: ' },
  ];
  for (const f of failures) {
    for (const installedVersion of ['', '1.0.0']) {
      test(`${f.name} ${installedVersion ? 'with' : 'without'} an installed version`, async () => {
        const rows = [row('alpha', { state: installedVersion ? 'update_available' : 'not_installed', installedVersion })];
        const p = await openPage({
          rows,
          scripts: {
            download_platform: [f.download ?? { value: { ok: true } }],
            get_platforms: [{ value: JSON.stringify(rows) }, f.listLoad ?? { value: JSON.stringify(rows) }],
          },
        });
        try {
          await p.waitForView('platform-list');
          await p.clickAction('alpha', 'download');
          await p.until('the alert', () => window.__fake.alerts.length === 1);
          const alert = (await p.alerts())[0];
          if (f.alert) assert.equal(alert, f.alert);
          else assert.ok(alert.startsWith(f.alertStartsWith), alert);
          assert.equal((await p.card('alpha')).badge, installedVersion ? '已安装' : '未安装');
          await p.untilConsole('download error:');
        } finally {
          await p.close();
        }
      });
    }
  }

  test('progress for a platform no card has, or without a platform, is ignored', async () => {
    const p = await openPage({ rows: [row('alpha', { state: 'downloading' })] });
    try {
      await p.waitForView('platform-list');
      const before = await p.page.evaluate(() => document.getElementById('platform-list').innerHTML);
      for (const payload of [
        { key: 'ghost', percent: 50 },
        { key: 'ghost', status: 'completed', percent: 100 },
        { key: 'ghost', status: 'verifying' },
        { percent: 60 },
        { key: '', percent: 70 },
        null,
        { key: 'alpha', status: 'unknown' },
      ]) {
        await p.emit('download-progress', payload);
      }
      const after = await p.page.evaluate(() => document.getElementById('platform-list').innerHTML);
      assert.equal(after, before);
      assert.deepEqual(p.pageErrors, []);
    } finally {
      await p.close();
    }
  });
});

describe('launch', () => {
  test('"launching" survives refreshes, then the grace keeps "connected" for 15 s', async () => {
    const p = await openPage({
      rows: [row('alpha', { state: 'installed', installedVersion: '2.0.0' })],
      scripts: { launch_platform: [{ hold: true }] },
    });
    try {
      await p.waitForView('platform-list');
      await p.clickAction('alpha', 'launch');
      await p.waitForBadge('alpha', '启动中');
      assert.deepEqual((await p.calls('launch_platform')).map((c) => c.args), [{ key: 'alpha' }]);

      await p.tick(8000);
      await p.until('a refresh', () => window.__fake.calls.filter((c) => c.name === 'get_platforms').length === 2);
      let card = await p.card('alpha');
      assert.equal(card.badge, '启动中');
      assert.deepEqual(card.buttons.map((b) => [b.text, b.disabled]), [['启动中...', true]]);

      // The answer comes at 10 s; refreshes run at 16, 24 and 32 s.
      await p.tick(2000);
      await p.release('launch_platform', { value: { ok: true, pid: 4100 } });
      await p.waitForBadge('alpha', '运行中');

      // The launcher does not see the client yet: the grace keeps it running
      // 6 and 14 s after the answer.
      for (const [refresh, ms] of [[1, 6000], [2, 8000]]) {
        await p.tick(ms);
        await p.until(`refresh ${refresh}`, (n) => window.__fake.calls.filter((c) => c.name === 'get_platforms').length === n, 2 + refresh);
        card = await p.card('alpha');
        assert.equal(card.badge, '运行中', `refresh ${refresh}`);
      }
      // 22 s after the answer the grace is over.
      await p.tick(8000);
      await p.waitForBadge('alpha', '已安装');
    } finally {
      await p.close();
    }
  });

  const outcomes = [
    { name: 'an answer without ok', step: { value: { ok: false } }, alert: null },
    { name: 'no answer', step: { value: null }, alert: null },
    { name: 'a rejection', step: { error: '找不到可执行文件' }, alert: '启动失败: 找不到可执行文件' },
  ];
  for (const o of outcomes) {
    for (const installedVersion of ['', '1.0.0']) {
      test(`${o.name} on an update_available card ${installedVersion ? 'with' : 'without'} an installed version`, async () => {
        const p = await openPage({
          rows: [row('alpha', { state: 'update_available', updateType: 2, installedVersion })],
          scripts: { launch_platform: [o.step] },
        });
        try {
          await p.waitForView('platform-list');
          await p.clickAction('alpha', 'launch');
          await p.waitForBadge('alpha', installedVersion ? '已安装' : '未安装');
          assert.deepEqual(await p.alerts(), o.alert ? [o.alert] : []);
          assert.equal(p.console.some((line) => line.startsWith('launch error:')), o.alert !== null);
          // Until the next refresh, which shows the launcher's state again.
          await p.tick(8000);
          await p.waitForBadge('alpha', '可更新');
        } finally {
          await p.close();
        }
      });
    }
  }

  test('a launch on a card with a mandatory platform update is refused with an alert', async () => {
    const p = await openPage({ rows: [row('alpha', { state: 'update_available', updateType: 1, installedVersion: '1.0.0' })] });
    try {
      await p.waitForView('platform-list');
      // The card offers no launch button; a stray launch request is refused all the same.
      await p.page.evaluate(() => {
        const b = document.querySelector('[data-action="download"]');
        b.setAttribute('data-action', 'launch');
        b.click();
      });
      await p.until('the alert', () => window.__fake.alerts.length === 1);
      assert.deepEqual(await p.alerts(), ['该平台有强制更新，请先点击"必须更新"完成升级']);
      assert.deepEqual(await p.calls('launch_platform'), []);
      assert.equal((await p.card('alpha')).badge, '可更新');
    } finally {
      await p.close();
    }
  });
});

describe('stop', () => {
  test('stopping a card whose row was update_available shows installed until the next refresh', async () => {
    const p = await openPage({ rows: [row('alpha', { state: 'update_available', updateType: 2, installedVersion: '1.0.0' })] });
    try {
      await p.waitForView('platform-list');
      await p.clickAction('alpha', 'launch');
      await p.waitForBadge('alpha', '运行中');
      await p.clickAction('alpha', 'stop');
      await p.waitForBadge('alpha', '已安装');
      assert.deepEqual((await p.calls('stop_platform')).map((c) => c.args), [{ key: 'alpha' }]);
      // The stop also ended the grace: the next refresh shows the launcher's state.
      await p.tick(8000);
      await p.waitForBadge('alpha', '可更新');
    } finally {
      await p.close();
    }
  });

  test('a rejected stop alerts and keeps the state', async () => {
    const p = await openPage({
      rows: [row('alpha', { state: 'connected', installedVersion: '2.0.0' })],
      scripts: { stop_platform: [{ error: '结束进程失败' }] },
    });
    try {
      await p.waitForView('platform-list');
      await p.clickAction('alpha', 'stop');
      await p.until('the alert', () => window.__fake.alerts.length === 1);
      assert.deepEqual(await p.alerts(), ['停止失败: 结束进程失败']);
      await p.untilConsole('stop error:');
      assert.equal((await p.card('alpha')).badge, '运行中');
    } finally {
      await p.close();
    }
  });
});

test('a rejected or unreadable refresh changes nothing and is only logged', async () => {
  const p = await openPage({
    scripts: { get_platforms: [{ value: JSON.stringify([row('alpha')]) }, { error: '超时' }, { value: 'not json' }, { value: '{}' }] },
  });
  try {
    await p.waitForView('platform-list');
    const before = await p.page.evaluate(() => document.getElementById('platform-list').innerHTML);
    for (let i = 0; i < 3; i += 1) await p.tick(8000);
    await p.until('three refreshes', () => window.__fake.calls.filter((c) => c.name === 'get_platforms').length === 4);
    assert.equal(await p.page.evaluate(() => document.getElementById('platform-list').innerHTML), before);
    assert.equal(p.console.filter((line) => line.startsWith('refresh platforms error:')).length, 2);
    assert.deepEqual(await p.alerts(), []);
  } finally {
    await p.close();
  }
});
