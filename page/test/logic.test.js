// The page's pure rules, without a browser.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FALLBACK_COLOR,
  VIDEO_TUTORIAL_URL,
  errorText,
  escapeHtml,
  formatSize,
  mergeRefreshedRows,
  mergeRowsAfterDownload,
  parseRowsAnswer,
  platformCardHtml,
  stateLabel,
  updateBarLook,
  validColor,
  versionText,
} from '../src/logic.js';

const table = (name, cases, fn) => {
  describe(name, () => {
    for (const c of cases) test(c.name ?? JSON.stringify(c.in), () => fn(c));
  });
};

table(
  'formatSize',
  [
    { in: undefined, out: '' },
    { in: null, out: '' },
    { in: 0, out: '' },
    { in: -1, out: '' },
    { in: 1, out: '1 B' },
    { in: 1023, out: '1023 B' },
    { in: 1024, out: '1.0 KB' },
    { in: 1536, out: '1.5 KB' },
    { in: 1048575, out: '1024.0 KB' },
    { in: 1048576, out: '1.0 MB' },
    { in: 1073741823, out: '1024.0 MB' },
    { in: 1073741824, out: '1.00 GB' },
    { in: 5 * 1073741824 + 1073741824 / 4, out: '5.25 GB' },
  ],
  (c) => assert.equal(formatSize(c.in), c.out),
);

table(
  'validColor',
  [
    { in: '#abc', out: '#abc' },
    { in: '#7C3AED', out: '#7C3AED' },
    { in: '#7c3aed80', out: '#7c3aed80' },
    { in: '#ab', out: FALLBACK_COLOR },
    { in: '#123456789', out: FALLBACK_COLOR },
    { in: 'red', out: FALLBACK_COLOR },
    { in: '#abcdg', out: FALLBACK_COLOR },
    { in: '7C3AED', out: FALLBACK_COLOR },
    { in: '#7C3AED; background: url(x)', out: FALLBACK_COLOR },
    { in: '#7C3AED\n', out: FALLBACK_COLOR },
    { in: '', out: FALLBACK_COLOR },
    { in: undefined, out: FALLBACK_COLOR },
    { in: null, out: FALLBACK_COLOR },
  ],
  (c) => assert.equal(validColor(c.in), c.out),
);

table(
  'escapeHtml',
  [
    { in: undefined, out: '' },
    { in: null, out: '' },
    { in: 0, out: '0' },
    { in: '<b>"淘宝"</b> & \'x\'', out: '&lt;b&gt;&quot;淘宝&quot;&lt;/b&gt; &amp; &#39;x&#39;' },
    { name: 'ampersands first, so nothing is escaped twice', in: '&lt;', out: '&amp;lt;' },
  ],
  (c) => assert.equal(escapeHtml(c.in), c.out),
);

table(
  'errorText',
  [
    { name: 'a text as it is', in: '平台不存在', out: '平台不存在' },
    { name: 'an empty text stays empty', in: '', out: '' },
    { name: 'an Error by its message', in: new Error('boom'), out: 'boom' },
    { name: 'an object with a message', in: { message: '坏了' }, out: '坏了' },
    { name: 'an Error without a message by its text form', in: new TypeError(), out: 'TypeError' },
    { name: 'an object by its text form', in: { toString: () => '自述' }, out: '自述' },
    { name: 'a number', in: 42, out: '42' },
    { name: 'nothing', in: undefined, out: '未知错误' },
    { name: 'null', in: null, out: '未知错误' },
    { name: 'an object whose text form is empty', in: { toString: () => '' }, out: '未知错误' },
  ],
  (c) => assert.equal(errorText(c.in), c.out),
);

table(
  'stateLabel',
  [
    { in: 'not_installed', out: '未安装' },
    { in: 'installed', out: '已安装' },
    { in: 'connected', out: '运行中' },
    { in: 'launching', out: '启动中' },
    { in: 'update_available', out: '可更新' },
    { in: 'downloading', out: '下载中' },
    { in: 'paused', out: 'paused' },
    { in: 'toString', out: 'toString' },
  ],
  (c) => assert.equal(stateLabel(c.in), c.out),
);

table(
  'versionText',
  [
    { name: 'an update', in: { installedVersion: '1.0.0', remoteVersion: '1.2.0' }, out: '1.0.0 → 1.2.0' },
    { name: 'up to date', in: { installedVersion: '1.2.0', remoteVersion: '1.2.0' }, out: '1.2.0' },
    { name: 'no manifest version', in: { installedVersion: '1.2.0', remoteVersion: '' }, out: '1.2.0' },
    { name: 'nothing installed', in: { installedVersion: '', remoteVersion: '1.2.0' }, out: '1.2.0' },
    { name: 'neither', in: { installedVersion: '', remoteVersion: '' }, out: '-' },
    { name: 'neither, absent', in: {}, out: '-' },
  ],
  (c) => assert.equal(versionText(c.in), c.out),
);

table(
  'parseRowsAnswer',
  [
    { name: 'no answer', in: undefined, out: undefined },
    { name: 'an empty text', in: '', out: undefined },
    { name: 'a text', in: '[{"key":"a"}]', out: [{ key: 'a' }] },
    { name: 'a list as it is', in: [{ key: 'b' }], out: [{ key: 'b' }] },
    { name: 'a text that is not a list', in: '{}', out: {} },
  ],
  (c) => assert.deepEqual(parseRowsAnswer(c.in), c.out),
);

test('parseRowsAnswer throws on a text that does not parse', () => {
  assert.throws(() => parseRowsAnswer('[{'), SyntaxError);
});

describe('mergeRefreshedRows', () => {
  const NOW = 1_000_000;
  const cases = [
    { name: 'the launcher state wins', before: 'installed', after: 'connected', grace: 0, out: 'connected' },
    { name: 'launching stays launching', before: 'launching', after: 'installed', grace: 0, out: 'launching' },
    { name: 'launching stays launching over connected', before: 'launching', after: 'connected', grace: 0, out: 'launching' },
    { name: 'connected within the grace', before: 'connected', after: 'installed', grace: NOW + 1, out: 'connected' },
    { name: 'connected at the grace end', before: 'connected', after: 'installed', grace: NOW, out: 'installed' },
    { name: 'connected without a grace', before: 'connected', after: 'update_available', grace: undefined, out: 'update_available' },
    { name: 'a grace alone keeps nothing', before: 'installed', after: 'not_installed', grace: NOW + 1, out: 'not_installed' },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const grace = new Map(c.grace === undefined ? [] : [['a', c.grace]]);
      const fresh = [{ key: 'a', state: c.after, installedVersion: '9' }];
      const merged = mergeRefreshedRows([{ key: 'a', state: c.before }], fresh, grace, NOW);
      assert.deepEqual(merged, [{ key: 'a', state: c.out, installedVersion: '9' }]);
      assert.equal(fresh[0].state, c.after, 'the answer itself is not changed');
    });
  }

  test('rows are matched by key, in the order of the fresh answer; new rows come as they are', () => {
    const current = [
      { key: 'a', state: 'launching' },
      { key: 'b', state: 'installed' },
    ];
    const fresh = [
      { key: 'c', state: 'installed' },
      { key: 'b', state: 'installed' },
      { key: 'A', state: 'installed' },
      { key: 'a', state: 'installed' },
    ];
    assert.deepEqual(
      mergeRefreshedRows(current, fresh, new Map(), 0).map((r) => `${r.key}:${r.state}`),
      ['c:installed', 'b:installed', 'A:installed', 'a:launching'],
    );
  });
});

test('mergeRowsAfterDownload keeps connected, has no grace test and does not keep launching', () => {
  const current = [
    { key: 'a', state: 'connected' },
    { key: 'b', state: 'launching' },
    { key: 'c', state: 'downloading' },
  ];
  const fresh = [
    { key: 'a', state: 'installed' },
    { key: 'b', state: 'installed' },
    { key: 'c', state: 'installed' },
  ];
  assert.deepEqual(
    mergeRowsAfterDownload(current, fresh).map((r) => r.state),
    ['connected', 'installed', 'installed'],
  );
});

describe('what the page holds against a list answer asked for before the user acted', () => {
  // One card: its state before the answer, the answer's state, and what the
  // page holds: a download call still waiting, and the list request count at
  // the moment a stop succeeded, against the answer's own request number.
  const cases = [
    { name: 'a waiting download keeps downloading', before: 'downloading', after: 'not_installed', downloading: true, out: 'downloading' },
    { name: 'a waiting download keeps downloading over installed', before: 'downloading', after: 'installed', downloading: true, out: 'downloading' },
    { name: 'a download whose call settled shows the answer', before: 'downloading', after: 'installed', downloading: false, out: 'installed' },
    {
      name: 'a waiting download that the launcher already reported completed shows the answer',
      before: 'installed',
      after: 'update_available',
      downloading: true,
      out: 'update_available',
    },
    { name: 'a stop after the request stands', before: 'installed', after: 'connected', stoppedAt: 3, askedAt: 3, out: 'installed' },
    { name: 'a stop long after the request stands', before: 'installed', after: 'connected', stoppedAt: 5, askedAt: 3, out: 'installed' },
    { name: 'a stop before the request yields to the answer', before: 'installed', after: 'connected', stoppedAt: 2, askedAt: 3, out: 'connected' },
    {
      name: 'what the user did after a stop stands too',
      before: 'connected',
      after: 'update_available',
      stoppedAt: 3,
      askedAt: 1,
      out: 'connected',
    },
    { name: 'nothing held: the answer wins', before: 'installed', after: 'connected', out: 'connected' },
  ];
  const heldFor = (c) => ({
    downloads: new Set(c.downloading ? ['a'] : []),
    stoppedAt: new Map(c.stoppedAt === undefined ? [] : [['a', c.stoppedAt]]),
    askedAt: c.askedAt ?? 1,
  });
  for (const c of cases) {
    test(c.name, () => {
      const fresh = () => [{ key: 'a', state: c.after, size: 9 }, { key: 'b', state: 'connected' }];
      const current = [{ key: 'a', state: c.before }, { key: 'b', state: 'installed' }];
      const want = [{ key: 'a', state: c.out, size: 9 }, { key: 'b', state: 'connected' }];
      assert.deepEqual(mergeRefreshedRows(current, fresh(), new Map(), 0, heldFor(c)), want, 'a refresh');
      assert.deepEqual(mergeRowsAfterDownload(current, fresh(), heldFor(c)), want, 'the list load after a download');
    });
  }

  test('a waiting download keeps its row out of the refresh rules: held, then launching and grace as before', () => {
    const held = { downloads: new Set(['a', 'b']), stoppedAt: new Map(), askedAt: 1 };
    const current = [
      { key: 'a', state: 'downloading' },
      { key: 'b', state: 'launching' },
      { key: 'c', state: 'connected' },
    ];
    const fresh = [
      { key: 'a', state: 'installed' },
      { key: 'b', state: 'installed' },
      { key: 'c', state: 'installed' },
    ];
    const grace = new Map([['c', 10]]);
    assert.deepEqual(
      mergeRefreshedRows(current, fresh, grace, 5, held).map((r) => r.state),
      ['downloading', 'launching', 'connected'],
    );
  });
});

table(
  'updateBarLook',
  [
    { in: { updateType: 1, version: '2.0' }, out: { text: '必须更新 v2.0', closable: false, borderColor: '#fca5a5', color: '#dc2626' } },
    { in: { updateType: 2, version: '2.0' }, out: { text: '推荐更新 v2.0', closable: true, borderColor: '#fef08a', color: '#ca8a04' } },
    { in: { updateType: 3, version: '2.0' }, out: { text: '发现新版本 v2.0', closable: true, borderColor: '#fef08a', color: '#ca8a04' } },
    { in: { updateType: 7, version: '2.0' }, out: { text: '发现新版本 v2.0', closable: true, borderColor: '#fef08a', color: '#ca8a04' } },
  ],
  (c) => assert.deepEqual(updateBarLook(c.in), c.out),
);

describe('platformCardHtml', () => {
  test('inserts every value escaped and the colour only after its check', () => {
    const html = platformCardHtml({
      key: 'a"b',
      name: '<i>x</i>',
      color: '#fff" onmouseover="x()',
      state: 'not_installed',
      installedVersion: '<1>',
      remoteVersion: '',
      size: 0,
    });
    assert.ok(!html.includes('<i>'));
    assert.ok(!html.includes('onmouseover'));
    assert.ok(html.includes('data-key="a&quot;b"'));
    assert.ok(html.includes('&lt;i&gt;x&lt;/i&gt;'));
    assert.ok(html.includes('版本: &lt;1&gt;'));
    assert.ok(html.includes(`background: ${FALLBACK_COLOR}22`));
    assert.ok(!html.includes('大小'));
  });

  test('a lock disables every button in the markup; the progress block has none', () => {
    const buttons = (html) => html.match(/<button[^>]*>/g) ?? [];
    for (const state of ['not_installed', 'installed', 'connected', 'launching', 'update_available', 'downloading']) {
      const row = { key: 'k', name: 'n', state, updateType: 2 };
      const locked = buttons(platformCardHtml(row, { percent: 5, locked: true }));
      assert.ok(locked.every((b) => / disabled[ >]/.test(b)), `${state}: ${locked}`);
      const open = buttons(platformCardHtml(row, { percent: 5 }));
      assert.equal(open.filter((b) => / disabled[ >]/.test(b)).length, state === 'launching' ? 1 : 0, state);
      assert.equal(locked.length, open.length, state);
    }
  });

  test('the icon background is the colour text with "22" appended, whatever its length', () => {
    for (const color of ['#7C3AED', '#abc', '#11223344']) {
      assert.ok(platformCardHtml({ key: 'k', name: 'n', color, state: 'installed' }).includes(`background: ${color}22`));
    }
  });
});

test('the tutorial address is one that the link rule lets through', () => {
  assert.match(VIDEO_TUTORIAL_URL, /^https:\/\/\w./);
});
