// Start-up, the command table and the render of the whole page.
import { html, render } from 'lit-html';
import { api } from './bridge.js';
import { state, subscribe, renderNow, setState, setStatus, showScreen, rememberedScreen, isRecording } from './state.js';
import { installKeys } from './keys.js';
import {
  legend,
  statusLine,
  shownStatus,
  statusId,
  statusUnfolded,
  statusKey,
  toggleStatus,
  measureStatus,
  titleHeader,
  loadingScreen,
  linkify,
  textSize,
  restoreTextSize,
} from './frame.js';
import { filesScreen, openFiles, useFiles, clearFiles, continueToRelease, recordRecord } from './screens/files.js';
import { releaseScreen, findRelease, moveCursor, pickCandidate, useRelease } from './screens/release.js';
import { settingsScreen, showSettings, saveSettings, tokenSetOf } from './screens/settings.js';
import { reviewScreen, reviewHeader, reviewStatus, reviewAction, analyze, afterReviewRender } from './screens/review.js';
import { writeScreen, writeTracks, startOver } from './screens/write.js';
import {
  recordScreen,
  recordHeader,
  recordStatus,
  afterRecordRender,
  getReady,
  recordStart,
  recordStop,
  recordEscape,
  recordDiscard,
  recordKeep,
  recordLeave,
} from './screens/record.js';

const reviewActions = new Set([
  'next_side', 'prev_side', 'prev', 'next', 'nudge', 'snap_prev_gap', 'snap_next_gap', 'add', 'delete', 'undo',
  'zoom_in', 'zoom_out', 'scroll', 'play', 'stop', 'map', 'accept', 'quit', 'yes', 'dismiss',
]);

function back() {
  const s = state;
  if (s.screen === 'settings') {
    const to = rememberedScreen();
    if (to === 'record' && !isRecording()) return getReady();
    setState({ screen: to === 'settings' ? 'files' : to, status: null });
  } else if (s.screen === 'write' && s.review) {
    setState({ screen: 'review', status: null });
  } else if (s.screen === 'release' && s.release && s.release.stage !== 'source') {
    setState({
      release: { ...s.release, stage: 'source', candidates: null, found: null, from: null },
      status: null,
      attribution: '',
    });
  } else if (s.screen === 'release') {
    setState({ screen: 'files', status: null });
  }
}

export const commands = {
  text_size: (c) => textSize(c.step),
  status_toggle: toggleStatus,
  open_files: openFiles,
  clear_files: clearFiles,
  continue: continueToRelease,
  cancel: async () => {
    try {
      await api.cancel();
    } catch {
      // the running command answers for itself
    }
    setStatus('Cancelling…');
  },
  find_release: findRelease,
  cursor: moveCursor,
  pick_candidate: pickCandidate,
  analyze: analyze,
  settings: showSettings,
  save_settings: saveSettings,
  write_tracks: writeTracks,
  start_over: startOver,
  back,
  record: recordRecord,
  use_release: useRelease,
  record_ready: getReady,
  record_start: recordStart,
  record_stop: () => recordStop(),
  record_escape: recordEscape,
  record_discard: recordDiscard,
  record_keep: recordKeep,
  record_leave: recordLeave,
};

export function dispatch(command) {
  if (reviewActions.has(command.kind) && state.screen === 'review') return reviewAction(command);
  const fn = commands[command.kind];
  if (fn) return fn(command);
  return undefined;
}

const titles = { files: 'Platterhand', loading: 'Platterhand', release: 'Release', settings: 'Settings', write: 'Write' };

function screenContent(s) {
  switch (s.screen) {
    case 'loading':
      return loadingScreen(s);
    case 'release':
      return releaseScreen(s, dispatch);
    case 'settings':
      return settingsScreen(s, dispatch);
    case 'record':
      return recordScreen(s, dispatch);
    case 'review':
      return reviewScreen(s, dispatch);
    case 'write':
      return writeScreen(s, dispatch);
    default:
      return filesScreen(s, dispatch);
  }
}

function header(s) {
  if (s.screen === 'review') return reviewHeader(s);
  if (s.screen === 'record') return recordHeader(s);
  return titleHeader(titles[s.screen] ?? 'Platterhand', s);
}

const focused = new WeakSet();
const root = document.getElementById('app');

function page(s) {
  const shown = shownStatus(s, reviewStatus(s), recordStatus(s));
  const id = statusId(shown);
  const statusEntry = id !== null && s.statusCut === id ? (statusUnfolded(s, id) ? statusKey.fold : statusKey.unfold) : null;
  render(
    html`${header(s)}
      <div class="screen" data-id="screen">${screenContent(s)}</div>
      <div class="attribution" data-id="attribution">${linkify(s.attribution)}</div>
      <div class="footer" data-id="footer">${legend(s, statusEntry)}${statusLine(s, shown, id)}</div>`,
    root,
  );
  measureStatus(root);
  const auto = root.querySelector('[autofocus]');
  if (auto && !focused.has(auto)) {
    focused.add(auto);
    auto.focus();
    if (typeof auto.select === 'function') auto.select();
  }
  const cursorRow = root.querySelector('.tracks-box tr.cursor');
  if (cursorRow) cursorRow.scrollIntoView({ block: 'nearest' });
  afterReviewRender(root, s);
  afterRecordRender(root, s);
}

async function start() {
  subscribe(page);
  renderNow();
  await restoreTextSize();
  installKeys(dispatch);
  // a wider or narrower window may fit the status, or cut it
  window.addEventListener('resize', () => measureStatus(root));
  try {
    const [info, settings] = await Promise.all([api.appInfo(), api.getSettings().catch(() => null)]);
    setState({ info, tokenSet: settings ? tokenSetOf(settings) : null });
    await api.watchDrop(
      (paths) => useFiles(paths),
      (over) => {
        if (state.dragOver !== over) setState({ dragOver: over });
      },
      (refusal) => setStatus(refusal, 'error'),
    );
  } catch (e) {
    setStatus(`Platterhand couldn't start: ${String(e)}`, 'error');
  }
}

start();
