// The launcher's own update: the 10-minute check, the update bar by update
// type, the lock of a mandatory update, and the update button's flow.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { NO_UPDATE, closeBrowser, openPage, row } from './support/harness.js';

after(closeBrowser);

const TEN_MINUTES = 600000;
const update = (updateType, fields = {}) => ({
  ...NO_UPDATE,
  hasUpdate: true,
  version: '1.2.0',
  updateType,
  downloadUrl: 'https://example.invalid/launcher.zip',
  sha256: 'cd'.repeat(32),
  signature: 'c2lnbmF0dXJl',
  ...fields,
});

const checks = (p) => p.calls('check_launcher_update').then((calls) => calls.length);

describe('the update bar by update type', () => {
  const cases = [
    { type: 1, text: '必须更新 v1.2.0', closeShown: false, border: 'rgb(252, 165, 165)', color: 'rgb(220, 38, 38)' },
    { type: 2, text: '推荐更新 v1.2.0', closeShown: true, border: 'rgb(254, 240, 138)', color: 'rgb(202, 138, 4)' },
    { type: 3, text: '发现新版本 v1.2.0', closeShown: true, border: 'rgb(254, 240, 138)', color: 'rgb(202, 138, 4)' },
    { type: 0, text: '发现新版本 v1.2.0', closeShown: true, border: 'rgb(254, 240, 138)', color: 'rgb(202, 138, 4)' },
  ];
  for (const c of cases) {
    test(`update type ${c.type}`, async () => {
      const rows = [row('alpha'), row('beta', { state: 'installed' }), row('gamma', { state: 'connected' })];
      const p = await openPage({ rows, scripts: { check_launcher_update: [{ value: update(c.type) }] } });
      try {
        await p.waitForView('platform-list');
        await p.until('the bar', () => document.getElementById('update-bar').classList.contains('show'));
        const bar = await p.updateBar();
        assert.deepEqual(
          [bar.text, bar.button, bar.buttonDisabled, bar.closeShown, bar.borderColor, bar.color],
          [c.text, '立即更新', false, c.closeShown, c.border, c.color],
        );
        const disabled = await p.page.evaluate(() =>
          [...document.querySelectorAll('#platform-list button')].map((b) => b.disabled),
        );
        assert.deepEqual(disabled, c.type === 1 ? [true, true, true] : [false, false, false]);
        await p.untilConsole(`launcher update info: ${JSON.stringify(update(c.type))}`);
      } finally {
        await p.close();
      }
    });
  }
});

test('no update and a rejected check leave the bar hidden and only log', async () => {
  const p = await openPage({ scripts: { check_launcher_update: [{ value: NO_UPDATE }, { error: '网络错误' }] } });
  try {
    await p.waitForView('platform-list');
    await p.until('the first check', () => window.__fake.calls.some((c) => c.name === 'check_launcher_update'));
    await p.tick(TEN_MINUTES);
    await p.until('the second check', () => window.__fake.calls.filter((c) => c.name === 'check_launcher_update').length === 2);
    await p.untilConsole('check update error:');
    assert.equal((await p.updateBar()).shown, false);
    assert.deepEqual(await p.alerts(), []);
  } finally {
    await p.close();
  }
});

test('a mandatory update locks every platform button for the rest of the page, whatever later checks say', async () => {
  const rows = [row('alpha'), row('beta', { state: 'installed' })];
  const p = await openPage({
    rows,
    scripts: { check_launcher_update: [{ value: update(1) }, { value: update(2, { version: '1.3.0' }) }, { value: NO_UPDATE }] },
  });
  try {
    await p.waitForView('platform-list');
    await p.until('the lock', () => [...document.querySelectorAll('#platform-list button')].every((b) => b.disabled));

    // A later check that reports a recommended update shows its bar, closable
    // again, but the lock stays.
    await p.tick(TEN_MINUTES);
    await p.until('the second bar', () => document.getElementById('update-text').textContent === '推荐更新 v1.3.0');
    assert.equal((await p.updateBar()).closeShown, true);
    await p.tick(TEN_MINUTES);
    await p.until('the third check', () => window.__fake.calls.filter((c) => c.name === 'check_launcher_update').length === 3);
    // Refreshes render the cards again; they stay locked.
    await p.tick(8000);
    await p.until('a refresh', () => window.__fake.calls.filter((c) => c.name === 'get_platforms').length > 1);
    const disabled = await p.page.evaluate(() => [...document.querySelectorAll('#platform-list button')].map((b) => b.disabled));
    assert.deepEqual(disabled, [true, true]);

    // Even a request that gets past the disabled buttons is ignored.
    await p.page.evaluate(() => {
      for (const b of document.querySelectorAll('#platform-list button')) {
        b.disabled = false;
        b.click();
      }
    });
    assert.deepEqual(await p.calls('download_platform'), []);
    assert.deepEqual(await p.calls('launch_platform'), []);
    assert.equal((await p.card('alpha')).badge, '未安装');
  } finally {
    await p.close();
  }
});

test('the bar close button hides the bar until the next check finds an update', async () => {
  const p = await openPage({ scripts: { check_launcher_update: [{ value: update(2) }] } });
  try {
    await p.waitForView('platform-list');
    await p.until('the bar', () => document.getElementById('update-bar').classList.contains('show'));
    await p.click('#update-close-btn');
    assert.equal((await p.updateBar()).shown, false);
    await p.tick(TEN_MINUTES);
    await p.until('the bar again', () => document.getElementById('update-bar').classList.contains('show'));
  } finally {
    await p.close();
  }
});

test('checks never overlap: one waiting for its answer keeps the next from starting', async () => {
  const p = await openPage({ scripts: { check_launcher_update: [{ hold: true }, { value: NO_UPDATE }] } });
  try {
    await p.waitForView('platform-list');
    await p.until('the first check', () => window.__fake.calls.some((c) => c.name === 'check_launcher_update'));
    await p.tick(TEN_MINUTES);
    assert.equal(await checks(p), 1);
    await p.release('check_launcher_update', { value: NO_UPDATE });
    await p.tick(TEN_MINUTES);
    await p.until('the next check', () => window.__fake.calls.filter((c) => c.name === 'check_launcher_update').length === 2);
  } finally {
    await p.close();
  }
});

test('an update that fails offers a retry; the retry that succeeds is final', async () => {
  const p = await openPage({
    scripts: {
      check_launcher_update: [{ value: update(2, { sha256: '', signature: undefined }) }],
      update_launcher: [{ hold: true }],
    },
  });
  try {
    await p.waitForView('platform-list');
    await p.until('the bar', () => document.getElementById('update-bar').classList.contains('show'));
    await p.click('#update-download-btn');
    let bar = await p.updateBar();
    assert.deepEqual([bar.button, bar.buttonDisabled], ['下载中 0%', true]);
    assert.deepEqual((await p.calls('update_launcher')).map((c) => c.args), [
      { downloadUrl: 'https://example.invalid/launcher.zip', sha256: '', signature: '' },
    ]);

    await p.emit('update-progress', { percent: 37.6 });
    assert.equal((await p.updateBar()).button, '下载中 38%');
    await p.emit('update-progress', { status: 'x' });
    assert.equal((await p.updateBar()).button, '下载中 38%');

    // No check runs while the update runs.
    await p.tick(TEN_MINUTES);
    assert.equal(await checks(p), 1);

    await p.release('update_launcher', { error: 'SHA256校验失败' });
    await p.until('the retry', () => document.getElementById('update-download-btn').textContent === '重试更新');
    bar = await p.updateBar();
    assert.deepEqual([bar.text, bar.buttonDisabled], ['更新失败: SHA256校验失败', false]);
    assert.deepEqual(await p.alerts(), ['更新失败: SHA256校验失败']);

    await p.click('#update-download-btn');
    await p.release('update_launcher', { value: { ok: true } });
    await p.until('the end', () => document.getElementById('update-download-btn').textContent === '更新完成，即将重启...');
    assert.equal((await p.updateBar()).buttonDisabled, true);
    assert.equal((await p.calls('update_launcher')).length, 2);
    // After a successful update no check runs again.
    await p.tick(TEN_MINUTES);
    assert.equal(await checks(p), 1);
  } finally {
    await p.close();
  }
});
