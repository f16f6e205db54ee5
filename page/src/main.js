// The launcher's page: loads the platform list, draws a card per platform,
// turns clicks into launcher commands and follows their progress. State
// changes first, then one render; only a download's percent is updated in
// place, because it arrives many times a second. A render changes only the
// parts of the list that differ, so a click pressed before it still lands.
import { invoke, listen, openLink } from './bridge.js';
import { redraw } from './redraw.js';
import {
  LAUNCH_GRACE_MS,
  MANDATORY_PLATFORM_UPDATE_ALERT,
  REFRESH_INTERVAL_MS,
  UPDATE_CHECK_INTERVAL_MS,
  VIDEO_TUTORIAL_URL,
  errorText,
  mergeRefreshedRows,
  mergeRowsAfterDownload,
  parseRowsAnswer,
  percentText,
  platformCardHtml,
  progressFillStyle,
  updateBarLook,
} from './logic.js';

let platformRows = [];
const downloadPercents = new Map();
const downloadPhases = new Map();
const launchGraceUntil = new Map();
let mandatoryUpdatePending = false;
let launcherUpdateRunning = false;
let updateCheckInFlight = false;
let launcherUpdatesStarted = 0;
// A list answer can arrive long after it was asked for (the launcher fetches
// the manifest first), so it must not undo what the user did meanwhile: the
// ids whose download call has not settled, and for each stopped id how many
// list requests had started when its stop succeeded.
const downloadsInFlight = new Set();
const stoppedAt = new Map();
let listRequests = 0;

const byId = (id) => document.getElementById(id);
const titlebarVersion = byId('titlebar-version');
const subtitle = byId('subtitle');
const loadingState = byId('loading-state');
const loadingText = byId('loading-text');
const errorState = byId('error-state');
const errorMsg = byId('error-msg');
const platformList = byId('platform-list');
const updateBar = byId('update-bar');
const updateText = byId('update-text');
const updateDownloadBtn = byId('update-download-btn');
const updateCloseBtn = byId('update-close-btn');

function findRow(key) {
  return platformRows.find((row) => row && row.key === key);
}

// Sets the state of the row now shown for `key`: a refresh may have replaced
// the rows while a command was waiting for its answer.
function setRowState(key, state) {
  const row = findRow(key);
  if (row) row.state = state;
  return row;
}

function showView(view) {
  loadingState.style.display = view === 'loading' ? '' : 'none';
  errorState.style.display = view === 'error' ? '' : 'none';
  platformList.style.display = view === 'list' ? '' : 'none';
}

function showLoading(text) {
  loadingText.textContent = text;
  showView('loading');
}

function showError(text) {
  errorMsg.textContent = text;
  showView('error');
}

function renderPlatformList() {
  const html = [];
  for (const row of platformRows) {
    if (!row) continue;
    const percent = downloadPercents.has(row.key) ? downloadPercents.get(row.key) : (row.downloadPercent ?? 0);
    html.push(platformCardHtml(row, { percent, phase: downloadPhases.get(row.key), locked: mandatoryUpdatePending }));
  }
  redraw(platformList, html.join(''));
}

// Asks for the platform list; answers the rows (undefined when there are
// none) and what the page holds against them.
async function requestPlatforms() {
  listRequests += 1;
  const held = { downloads: downloadsInFlight, stoppedAt, askedAt: listRequests };
  const rows = parseRowsAnswer(await invoke('get_platforms'));
  return { rows, held };
}

async function loadPage() {
  showLoading('正在获取版本信息...');
  try {
    const version = await invoke('get_version');
    if (version) titlebarVersion.textContent = `v${version}`;

    showLoading('正在加载平台列表...');
    const answer = await invoke('get_platforms');
    if (!answer) {
      showError('平台列表为空，请检查配置');
      return;
    }
    const rows = parseRowsAnswer(answer);
    if (!Array.isArray(rows) || rows.length === 0) {
      showError('暂无可用平台，请检查网络连接');
      return;
    }
    platformRows = rows;
    subtitle.textContent = `共 ${rows.length} 个平台`;
    renderPlatformList();
    showView('list');
    checkForLauncherUpdate();
  } catch (error) {
    console.error('init error:', error);
    showError(`加载失败: ${errorText(error)}`);
  }
}

async function startDownload(key) {
  if (mandatoryUpdatePending || downloadsInFlight.has(key)) return;
  const row = findRow(key);
  if (!row) return;
  downloadPercents.set(key, 0);
  downloadPhases.delete(key);
  row.state = 'downloading';
  renderPlatformList();
  try {
    downloadsInFlight.add(key);
    try {
      await invoke('download_platform', { key });
    } finally {
      downloadsInFlight.delete(key);
    }
    const { rows, held } = await requestPlatforms();
    if (Array.isArray(rows)) {
      platformRows = mergeRowsAfterDownload(platformRows, rows, held);
      renderPlatformList();
    }
  } catch (error) {
    console.error('download error:', error);
    downloadPercents.set(key, 0);
    downloadPhases.delete(key);
    setRowState(key, row.installedVersion ? 'installed' : 'not_installed');
    renderPlatformList();
    alert(`下载失败: ${errorText(error)}`);
  }
}

function endLaunchWithoutClient(key) {
  launchGraceUntil.delete(key);
  const row = findRow(key);
  if (row) row.state = row.installedVersion ? 'installed' : 'not_installed';
  renderPlatformList();
}

async function startLaunch(key) {
  if (mandatoryUpdatePending) return;
  const row = findRow(key);
  if (!row) return;
  if (row.state === 'update_available' && row.updateType === 1) {
    alert(MANDATORY_PLATFORM_UPDATE_ALERT);
    return;
  }
  row.state = 'launching';
  renderPlatformList();
  try {
    const answer = await invoke('launch_platform', { key });
    if (answer && answer.ok === true) {
      launchGraceUntil.set(key, Date.now() + LAUNCH_GRACE_MS);
      setRowState(key, 'connected');
      renderPlatformList();
    } else {
      endLaunchWithoutClient(key);
    }
  } catch (error) {
    console.error('launch error:', error);
    endLaunchWithoutClient(key);
    alert(`启动失败: ${errorText(error)}`);
  }
}

async function stopPlatformCard(key) {
  if (!findRow(key)) return;
  try {
    await invoke('stop_platform', { key });
    launchGraceUntil.delete(key);
    stoppedAt.set(key, listRequests);
    setRowState(key, 'installed');
    renderPlatformList();
  } catch (error) {
    console.error('stop error:', error);
    alert(`停止失败: ${errorText(error)}`);
  }
}

function onDownloadProgress(event) {
  const payload = event && event.payload;
  if (!payload || !payload.key) return;
  const key = payload.key;
  const row = findRow(key);
  if (!row) return;
  if (payload.status === 'completed') {
    downloadPercents.set(key, 0);
    downloadPhases.delete(key);
    row.state = 'installed';
    row.installedVersion = row.remoteVersion;
    renderPlatformList();
  } else if (payload.status === 'verifying' || payload.status === 'installing') {
    downloadPhases.set(key, payload.status);
    row.state = 'downloading';
    renderPlatformList();
  } else if (typeof payload.percent === 'number') {
    downloadPercents.set(key, payload.percent);
    row.downloadPercent = payload.percent;
    const card = platformList.querySelector(`.platform-card[data-key="${CSS.escape(key)}"]`);
    const fill = card && card.querySelector('.progress-bar-fill');
    const text = card && card.querySelector('.progress-text');
    // Written as a render would write them, so the next render leaves them be.
    if (fill) fill.setAttribute('style', progressFillStyle(payload.percent));
    if (text) text.textContent = percentText(payload.percent);
  }
}

function onUpdateProgress(event) {
  const payload = event && event.payload;
  if (!payload || typeof payload.percent !== 'number') return;
  updateDownloadBtn.disabled = true;
  updateDownloadBtn.textContent = `下载中 ${Math.round(payload.percent)}%`;
}

async function refreshPlatforms() {
  if (platformRows.some((row) => row && row.state === 'downloading')) return;
  try {
    const { rows, held } = await requestPlatforms();
    if (!Array.isArray(rows)) return;
    platformRows = mergeRefreshedRows(platformRows, rows, launchGraceUntil, Date.now(), held);
    renderPlatformList();
  } catch (error) {
    console.error('refresh platforms error:', error);
  }
}

async function startLauncherUpdate(info) {
  launcherUpdateRunning = true;
  launcherUpdatesStarted += 1;
  updateDownloadBtn.disabled = true;
  updateDownloadBtn.textContent = '下载中 0%';
  try {
    await invoke('update_launcher', {
      downloadUrl: info.downloadUrl,
      sha256: info.sha256 || '',
      signature: info.signature || '',
    });
    updateDownloadBtn.textContent = '更新完成，即将重启...';
  } catch (error) {
    launcherUpdateRunning = false;
    updateDownloadBtn.disabled = false;
    updateDownloadBtn.textContent = '重试更新';
    updateText.textContent = `更新失败: ${errorText(error)}`;
    alert(`更新失败: ${errorText(error)}`);
  }
}

function showUpdateBar(info) {
  const look = updateBarLook(info);
  updateText.textContent = look.text;
  updateDownloadBtn.textContent = '立即更新';
  updateCloseBtn.style.display = look.closable ? '' : 'none';
  updateBar.style.borderColor = look.borderColor;
  updateBar.style.color = look.color;
  updateDownloadBtn.onclick = () => startLauncherUpdate(info);
  updateBar.classList.add('show');
  if (info.updateType === 1) {
    mandatoryUpdatePending = true;
    renderPlatformList();
  }
}

async function checkForLauncherUpdate() {
  if (launcherUpdateRunning || updateCheckInFlight) return;
  updateCheckInFlight = true;
  const updatesStartedBefore = launcherUpdatesStarted;
  try {
    const info = await invoke('check_launcher_update');
    console.log('launcher update info:', JSON.stringify(info));
    // An update started from the bar while this check waited owns the bar,
    // running or failed: the answer counts as if the check had not run.
    if (launcherUpdatesStarted !== updatesStartedBefore) return;
    if (info && info.hasUpdate === true) showUpdateBar(info);
  } catch (error) {
    console.error('check update error:', error);
  } finally {
    updateCheckInFlight = false;
  }
}

async function wirePage() {
  byId('minimize-btn').addEventListener('click', () => {
    invoke('minimize_window').catch(() => {});
  });
  byId('close-btn').addEventListener('click', () => {
    invoke('close_window').catch(() => {});
  });
  byId('video-tutorial-btn').addEventListener('click', () => {
    openLink(VIDEO_TUTORIAL_URL).catch((error) => alert(`打开视频教程失败: ${errorText(error)}`));
  });
  updateCloseBtn.addEventListener('click', () => updateBar.classList.remove('show'));
  byId('retry-btn').addEventListener('click', () => loadPage());
  platformList.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (!target || !platformList.contains(target)) return;
    const key = target.getAttribute('data-key');
    const action = target.getAttribute('data-action');
    if (action === 'download') startDownload(key);
    else if (action === 'launch') startLaunch(key);
    else if (action === 'stop') stopPlatformCard(key);
  });

  try {
    await listen('download-progress', onDownloadProgress);
    await listen('update-progress', onUpdateProgress);
  } catch (error) {
    console.error('listen error:', error);
  }
}

wirePage();
loadPage();
setInterval(refreshPlatforms, REFRESH_INTERVAL_MS);
setInterval(checkForLauncherUpdate, UPDATE_CHECK_INTERVAL_MS);
