// The page's start: the three views, the retry button, the title bar, the
// bottom bar and the window buttons, against the stand-in bridge.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, row } from './support/harness.js';

after(closeBrowser);

describe('first load', () => {
  const cases = [
    {
      name: 'an empty answer',
      scripts: { get_platforms: [{ value: '' }] },
      view: 'error-state',
      error: '平台列表为空，请检查配置',
    },
    {
      name: 'no answer at all',
      scripts: { get_platforms: [{ value: null }] },
      view: 'error-state',
      error: '平台列表为空，请检查配置',
    },
    {
      name: 'an empty list as text',
      scripts: { get_platforms: [{ value: '[]' }] },
      view: 'error-state',
      error: '暂无可用平台，请检查网络连接',
    },
    {
      name: 'an empty list as a list',
      scripts: { get_platforms: [{ value: [] }] },
      view: 'error-state',
      error: '暂无可用平台，请检查网络连接',
    },
    {
      name: 'a rejected version',
      scripts: { get_version: [{ error: '未找到命令: get_version' }] },
      view: 'error-state',
      error: '加载失败: 未找到命令: get_version',
      version: '',
      listAsked: false,
    },
    {
      name: 'a rejected list',
      scripts: { get_platforms: [{ error: '平台清单获取失败' }] },
      view: 'error-state',
      error: '加载失败: 平台清单获取失败',
    },
    {
      name: 'a rejection with an Error',
      scripts: { get_platforms: [{ errorMessage: 'boom' }] },
      view: 'error-state',
      error: '加载失败: boom',
    },
    {
      name: 'a rejection with an empty text',
      scripts: { get_platforms: [{ error: '' }] },
      view: 'error-state',
      error: '加载失败: ',
    },
    {
      name: 'a rejection with nothing',
      scripts: { get_platforms: [{ error: null }] },
      view: 'error-state',
      error: '加载失败: 未知错误',
    },
    {
      name: 'a list that does not parse',
      scripts: { get_platforms: [{ value: '[{"key":' }] },
      view: 'error-state',
      errorStartsWith: '加载失败: ',
    },
    {
      name: 'three rows as text',
      scripts: { get_platforms: [{ value: JSON.stringify([row('a'), row('b'), row('c')]) }] },
      view: 'platform-list',
      subtitle: '共 3 个平台',
      cards: ['a', 'b', 'c'],
    },
    {
      name: 'two rows as a list',
      scripts: { get_platforms: [{ value: [row('b'), row('a')] }] },
      view: 'platform-list',
      subtitle: '共 2 个平台',
      cards: ['b', 'a'],
    },
  ];
  for (const c of cases) {
    test(`ends in the ${c.view} view after ${c.name}`, async () => {
      const p = await openPage({ scripts: c.scripts });
      try {
        const view = await p.waitForView(c.view);
        assert.equal(view.version, c.version ?? 'v1.1.7');
        if (c.error !== undefined) assert.equal(view.error, c.error);
        if (c.errorStartsWith) assert.ok(view.error.startsWith(c.errorStartsWith), view.error);
        assert.equal(view.subtitle, c.subtitle ?? '管理你的Corvane平台客户端');
        if (c.cards) {
          const keys = await p.page.evaluate(() =>
            [...document.querySelectorAll('.platform-card')].map((card) => card.getAttribute('data-key')),
          );
          assert.deepEqual(keys, c.cards);
        }
        assert.equal((await p.calls('get_platforms')).length, c.listAsked === false ? 0 : 1);
        // Only a load that reached the list asks for a launcher update.
        assert.equal((await p.calls('check_launcher_update')).length, c.view === 'platform-list' ? 1 : 0);
        const failed = (c.error ?? c.errorStartsWith ?? '').startsWith('加载失败');
        assert.equal(p.console.some((line) => line.startsWith('init error:')), failed);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

test('the loading view names each step while its answer is awaited', async () => {
  const p = await openPage({ scripts: { get_version: [{ hold: true }], get_platforms: [{ hold: true }] } });
  try {
    let view = await p.waitForView('loading-state');
    assert.equal(view.loading, '正在获取版本信息...');
    assert.equal(view.version, '');
    await p.release('get_version', { value: '1.1.7' });
    await p.until('the list step', () => document.getElementById('loading-text').textContent === '正在加载平台列表...');
    view = await p.view();
    assert.equal(view.view, 'loading-state');
    assert.equal(view.version, 'v1.1.7');
    await p.release('get_platforms', { value: JSON.stringify([row('alpha')]) });
    view = await p.waitForView('platform-list');
    assert.equal(view.subtitle, '共 1 个平台');
  } finally {
    await p.close();
  }
});

test('retry starts again from the loading view and may end in the list', async () => {
  const p = await openPage({
    scripts: {
      get_platforms: [{ error: '网络错误' }, { hold: true }, { value: JSON.stringify([row('a'), row('b')]) }],
    },
  });
  try {
    assert.equal((await p.waitForView('error-state')).error, '加载失败: 网络错误');
    await p.click('#retry-btn');
    const view = await p.waitForView('loading-state');
    assert.equal(view.loading, '正在加载平台列表...');
    await p.release('get_platforms', { value: '[]' });
    assert.equal((await p.waitForView('error-state')).error, '暂无可用平台，请检查网络连接');
    await p.click('#retry-btn');
    assert.equal((await p.waitForView('platform-list')).subtitle, '共 2 个平台');
    assert.equal((await p.calls('get_version')).length, 3);
  } finally {
    await p.close();
  }
});

test('a refresh after a failed first load fills the list but keeps the error view and subtitle', async () => {
  const p = await openPage({ scripts: { get_platforms: [{ error: 'x' }, { value: JSON.stringify([row('a')]) }] } });
  try {
    await p.waitForView('error-state');
    await p.tick(8000);
    await p.until('the refreshed card', () => document.querySelectorAll('.platform-card').length === 1);
    const view = await p.view();
    assert.equal(view.view, 'error-state');
    assert.equal(view.subtitle, '管理你的Corvane平台客户端');
  } finally {
    await p.close();
  }
});

test('a name with markup is shown as text, and every inserted value stays text', async () => {
  const name = '<img src=x onerror="window.__pwned=1">&amp;"\'';
  const key = 'k"><b id=injected>';
  const p = await openPage({ rows: [row(key, { name, state: 'weird<i>state' })] });
  try {
    await p.waitForView('platform-list');
    const card = await p.card(key);
    assert.equal(card.name, name);
    assert.equal(card.icon, '<');
    assert.equal(card.badge, 'weird<i>state');
    assert.equal(card.buttons[0].key, key);
    const injected = await p.page.evaluate(() => ({
      img: document.querySelectorAll('#platform-list img').length,
      b: document.getElementById('injected'),
      i: document.querySelectorAll('#platform-list i').length,
      pwned: window.__pwned,
    }));
    assert.deepEqual(injected, { img: 0, b: null, i: 0, pwned: undefined });
    // The click still finds its platform by the unescaped key.
    await p.clickAction(key, 'download');
    assert.deepEqual((await p.calls('download_platform')).map((c) => c.args), [{ key }]);
  } finally {
    await p.close();
  }
});

test('listeners are registered in order, the second after the first is done', async () => {
  const p = await openPage({ scripts: { listen: [{ hold: true }, { value: null }] } });
  try {
    await p.waitForView('platform-list');
    assert.deepEqual((await p.calls('listen')).map((c) => c.args.event), ['download-progress']);
    await p.release('listen', { value: null });
    await p.until('the second listener', () => window.__fake.calls.filter((c) => c.name === 'listen').length === 2);
    assert.deepEqual((await p.calls('listen')).map((c) => c.args.event), ['download-progress', 'update-progress']);
  } finally {
    await p.close();
  }
});

describe('window and bottom bar buttons', () => {
  const cases = [
    { button: '#minimize-btn', command: 'minimize_window', outcome: { value: null } },
    { button: '#minimize-btn', command: 'minimize_window', outcome: { error: '失败' } },
    { button: '#close-btn', command: 'close_window', outcome: { value: null } },
    { button: '#close-btn', command: 'close_window', outcome: { error: '失败' } },
  ];
  for (const c of cases) {
    test(`${c.button} calls ${c.command} and ignores ${'error' in c.outcome ? 'a rejection' : 'the answer'}`, async () => {
      const p = await openPage({ scripts: { [c.command]: [c.outcome] } });
      try {
        await p.waitForView('platform-list');
        await p.click(c.button);
        await p.until(c.command, (n) => window.__fake.calls.some((call) => call.name === n), c.command);
        assert.deepEqual(await p.calls(c.command), [{ name: c.command, args: {} }]);
        assert.deepEqual(await p.alerts(), []);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }

  test('the tutorial button opens the vendor page, and says when it cannot', async () => {
    const p = await openPage({ scripts: { openLink: [{ value: null }, { error: '不允许打开的地址' }] } });
    try {
      await p.waitForView('platform-list');
      await p.click('#video-tutorial-btn');
      await p.click('#video-tutorial-btn');
      await p.until('the alert', () => window.__fake.alerts.length === 1);
      const links = await p.calls('openLink');
      assert.equal(links.length, 2);
      assert.match(links[0].args.url, /^https:\/\/\w+/);
      assert.deepEqual(await p.alerts(), ['打开视频教程失败: 不允许打开的地址']);
    } finally {
      await p.close();
    }
  });
});
