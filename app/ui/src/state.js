// The one state object the page is drawn from, and the render scheduling: any number of changes
// between two animation frames give one render.

export const state = {
  screen: 'files',
  info: null,
  settings: null,
  files: null,
  recordings: null,
  dragOver: false,
  status: null,
  statusAt: 0,
  progress: null,
  release: null,
  review: null,
  write: null,
  record: null,
  attribution: '',
  tokenSet: null,
  zoom: undefined,
  // the status shown that does not fit on its line, and whether it is unfolded (ids of statuses)
  statusCut: null,
  statusPinned: null,
  statusHover: null,
};

const subscribers = [];
let pending = false;
// The screen the settings were opened from, where Esc returns to.
let returnScreen = 'files';

export function subscribe(fn) {
  subscribers.push(fn);
}

export function renderNow() {
  pending = false;
  for (const fn of subscribers) fn(state);
}

export function setState(fields) {
  if ('status' in fields && !('statusAt' in fields)) fields = { ...fields, statusAt: Date.now() };
  Object.assign(state, fields);
  if (!pending) {
    pending = true;
    requestAnimationFrame(renderNow);
  }
}

export function patchState(name, fields) {
  setState({ [name]: { ...(state[name] || {}), ...fields } });
}

export function setStatus(text, kind = 'note') {
  setState({ status: text ? { text: String(text), kind } : null });
}

// Every layer below answers a stopped command with exactly this text. Only the user stops one
// (Esc): that is no failure, and is not shown as one.
const kCancelled = 'cancelled';

export const errorStatus = (e) =>
  String(e) === kCancelled ? setStatus('Cancelled.') : setStatus(String(e), 'error');

export function showScreen(name) {
  // Opening the settings from the settings keeps the screen they were first opened from.
  if (name === 'settings' && state.screen !== 'settings') returnScreen = state.screen;
  setState({ screen: name, status: null });
}

export const rememberedScreen = () => returnScreen;

export function isRecording() {
  const stage = state.record?.stage;
  return stage === 'recording' || stage === 'confirm_discard' || stage === 'stopping';
}

export function refuseWhileBusy() {
  if (isRecording()) {
    setStatus('Stop the recording first (⏎).', 'error');
    return true;
  }
  if (state.screen === 'loading') {
    setStatus('Wait for this to finish, or press Esc.', 'error');
    return true;
  }
  return false;
}

export function modeOf(s = state) {
  switch (s.screen) {
    case 'review':
      return s.review?.view?.mode ?? 'normal';
    case 'release':
      return s.release?.stage ?? 'source';
    case 'record': {
      const stage = s.record?.stage ?? 'opening';
      if (stage === 'recording' && s.record?.status?.countdown != null) return 'countdown';
      return stage;
    }
    case 'write':
      return s.write?.summary ? 'done' : 'options';
    default:
      return 'none';
  }
}
