// The page's rules that need neither the document nor the launcher: texts,
// checks, card markup and how a fresh list is merged into the one shown.

export const REFRESH_INTERVAL_MS = 8000;
export const LAUNCH_GRACE_MS = 15000;
export const UPDATE_CHECK_INTERVAL_MS = 600000;
export const FALLBACK_COLOR = '#6366f1';

// The vendor's page of video tutorials, opened by the bottom bar's button.
export const VIDEO_TUTORIAL_URL = 'https://www.tarnvale.com/launcher/video-tutorials';

export const MANDATORY_PLATFORM_UPDATE_ALERT = '该平台有强制更新，请先点击"必须更新"完成升级';

const STATE_LABELS = {
  not_installed: '未安装',
  installed: '已安装',
  connected: '运行中',
  launching: '启动中',
  update_available: '可更新',
  downloading: '下载中',
};

const PHASE_TEXTS = { verifying: '校验中...', installing: '安装中...' };

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error !== null && error !== undefined) {
    const message = error.message;
    if (message) return String(message);
    const text = String(error);
    if (text) return text;
  }
  return '未知错误';
}

export function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Only a "#" colour is ever written into a style attribute, so no other
// text can end the attribute or add a declaration of its own.
export function validColor(value) {
  const text = value === null || value === undefined ? '' : String(value);
  return /^#[0-9a-fA-F]{3,8}$/.test(text) ? text : FALLBACK_COLOR;
}

export function formatSize(bytes) {
  if (bytes === null || bytes === undefined || !(bytes > 0)) return '';
  const KB = 1024;
  const MB = KB * 1024;
  const GB = MB * 1024;
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(2)} GB`;
}

export function stateLabel(state) {
  return Object.prototype.hasOwnProperty.call(STATE_LABELS, state) ? STATE_LABELS[state] : state;
}

// The card's version item: what is installed, and where an update leads.
export function versionText(row) {
  const installed = row.installedVersion || '';
  const remote = row.remoteVersion || '';
  if (installed && remote && installed !== remote) return `${installed} → ${remote}`;
  if (installed) return installed;
  if (remote) return remote;
  return '-';
}

// The first character, not the first UTF-16 unit: a name that starts with a
// character outside the basic plane still shows a whole letter.
function iconLetter(name) {
  return name ? Array.from(name)[0] : '?';
}

// While a mandatory launcher update is pending every button is locked. The
// lock is part of the markup, so that a card drawn again with the same
// content is the same markup and its elements can stay in place.
function actionButton(colour, label, action, key, locked) {
  const disabled = locked ? ' disabled' : '';
  return `<button class="btn ${colour}" data-action="${action}" data-key="${escapeHtml(key)}"${disabled}>${label}</button>`;
}

// The progress fill's style and text for a percent, the same whether the
// card is drawn or its progress is set in place.
export function progressFillStyle(percent) {
  return `width: ${Number(percent) || 0}%`;
}

export function percentText(percent) {
  return `${Math.round(percent)}%`;
}

function actionsHtml(row, progress) {
  const key = row.key;
  const locked = Boolean(progress.locked);
  switch (row.state) {
    case 'downloading': {
      const phaseText = progress.phase ? PHASE_TEXTS[progress.phase] : undefined;
      const width = phaseText ? 100 : progress.percent;
      const text = phaseText || percentText(progress.percent);
      return (
        '<div class="progress-wrapper">' +
        `<div class="progress-bar-bg"><div class="progress-bar-fill" style="${progressFillStyle(width)}"></div></div>` +
        `<div class="progress-text">${escapeHtml(text)}</div>` +
        '</div>'
      );
    }
    case 'connected':
      return actionButton('btn-danger', '停止', 'stop', key, locked);
    case 'launching':
      return '<button class="btn btn-success" disabled>启动中...</button>';
    case 'update_available':
      if (row.updateType === 1) return actionButton('btn-danger', '必须更新', 'download', key, locked);
      return actionButton('btn-warning', '更新', 'download', key, locked) + actionButton('btn-success', '启动', 'launch', key, locked);
    case 'installed':
      return actionButton('btn-success', '启动', 'launch', key, locked);
    default:
      return actionButton('btn-primary', '下载', 'download', key, locked);
  }
}

// One card's markup. `progress` is {percent, phase} for a downloading card,
// and `locked` disables every button.
export function platformCardHtml(row, progress = { percent: 0 }) {
  const color = validColor(row.color);
  const name = row.name || '';
  const size = formatSize(row.size);
  const state = row.state;
  return (
    `<div class="platform-card" data-key="${escapeHtml(row.key)}">` +
    `<div class="platform-color-bar" style="background: ${color}"></div>` +
    '<div class="platform-card-body">' +
    `<div class="platform-icon" style="color: ${color}; background: ${color}22">${escapeHtml(iconLetter(name))}</div>` +
    '<div class="platform-details">' +
    '<div class="platform-name-row">' +
    `<span class="platform-name">${escapeHtml(name || row.key)}</span>` +
    `<span class="platform-state-badge state-${escapeHtml(state)}">${escapeHtml(stateLabel(state))}</span>` +
    '</div>' +
    '<div class="platform-meta">' +
    `<span>版本: ${escapeHtml(versionText(row))}</span>` +
    (size ? `<span>大小: ${escapeHtml(size)}</span>` : '') +
    '</div>' +
    '</div>' +
    `<div class="platform-actions">${actionsHtml(row, progress)}</div>` +
    '</div>' +
    '</div>'
  );
}

// The rows of a get_platforms answer: the launcher sends them as one JSON
// text, a stand-in may send the list itself. Throws when the text does not
// parse; nothing when there is no answer.
export function parseRowsAnswer(answer) {
  if (!answer) return undefined;
  return typeof answer === 'string' ? JSON.parse(answer) : answer;
}

function rowsByKey(rows) {
  const byKey = new Map();
  for (const row of rows) {
    if (row && !byKey.has(row.key)) byKey.set(row.key, row);
  }
  return byKey;
}

// What the page holds against a list answer that may have been asked for
// before the user's last click: `downloads`, the ids whose download call has
// not settled; `stoppedAt`, for an id, how many list requests had started
// when its stop succeeded; `askedAt`, the number of the answer's own request.
export const NOTHING_HELD = Object.freeze({ downloads: new Set(), stoppedAt: new Map(), askedAt: Infinity });

// The state the page keeps for a card against a list answer, or undefined
// when the answer's state stands. A download keeps its progress until its
// call settles (a "completed" event has already shown the launcher's word);
// a stop stands against every answer asked for before it succeeded, which
// may still have seen the client running.
function stateHeldByPage(before, row, held) {
  if (held.downloads.has(row.key) && before.state === 'downloading') return 'downloading';
  const stoppedAt = held.stoppedAt.get(row.key);
  if (stoppedAt !== undefined && held.askedAt <= stoppedAt) return before.state;
  return undefined;
}

function mergeRows(currentRows, freshRows, held, keep) {
  const current = rowsByKey(currentRows);
  return freshRows.map((row) => {
    const before = row ? current.get(row.key) : undefined;
    if (!before) return row;
    const state = stateHeldByPage(before, row, held) ?? keep(before, row);
    return state === undefined || state === row.state ? row : { ...row, state };
  });
}

// A periodic refresh: the launcher's states win, except where the page holds
// a card (above), where a card's launch is still being answered (it stays
// "launching"), and where a card launched a moment ago stays "connected"
// while its client is still registering.
export function mergeRefreshedRows(currentRows, freshRows, launchGraceUntil, now, held = NOTHING_HELD) {
  return mergeRows(currentRows, freshRows, held, (before, row) => {
    if (before.state === 'launching') return 'launching';
    const graceUntil = launchGraceUntil.get(row.key) || 0;
    if (before.state === 'connected' && row.state !== 'connected' && graceUntil > now) return 'connected';
    return undefined;
  });
}

// The list load after a finished download: besides what the page holds, a
// running client keeps showing as running even when the launcher's answer
// has not seen it yet.
export function mergeRowsAfterDownload(currentRows, freshRows, held = NOTHING_HELD) {
  return mergeRows(currentRows, freshRows, held, (before, row) =>
    before.state === 'connected' && row.state !== 'connected' ? 'connected' : undefined,
  );
}

// The update bar's look for one launcher update check answer.
export function updateBarLook(info) {
  const version = info.version === undefined || info.version === null ? '' : info.version;
  if (info.updateType === 1) {
    return { text: `必须更新 v${version}`, closable: false, borderColor: '#fca5a5', color: '#dc2626' };
  }
  const text = info.updateType === 2 ? `推荐更新 v${version}` : `发现新版本 v${version}`;
  return { text, closable: true, borderColor: '#fef08a', color: '#ca8a04' };
}
