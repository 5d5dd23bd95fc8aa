// Key tables and the key listener. Every action has a key; the footer legend is made from the
// same screen and stage the tables are looked up by.
import { state, modeOf } from './state.js';

const cmd = (kind, extra = {}) => () => ({ kind, ...extra });

// Ctrl: absent = Ctrl and Meta up; 'yes' = Ctrl or Meta down; 'any' = either.
export const globalKeys = [
  { key: 'o', code: 'KeyO', ctrl: 'yes', command: cmd('open_files') },
  { key: ',', code: 'Comma', ctrl: 'yes', command: cmd('settings') },
  { key: '=', code: 'Equal', ctrl: 'yes', command: cmd('text_size', { step: 1 }) },
  { key: '+', ctrl: 'yes', command: cmd('text_size', { step: 1 }) },
  { key: '-', code: 'Minus', ctrl: 'yes', command: cmd('text_size', { step: -1 }) },
  { key: '0', code: 'Digit0', ctrl: 'yes', command: cmd('text_size', { step: 0 }) },
  { key: 'e', code: 'KeyE', ctrl: 'yes', command: cmd('status_toggle') },
];

function nudge(sign) {
  return (e) => {
    const step = e.ctrlKey || e.metaKey ? 1000 : e.shiftKey ? 10 : 100;
    return { kind: 'nudge', ms: sign * step };
  };
}

const reviewKeys = [
  { key: 'Tab', shift: false, command: cmd('next_side') },
  { key: 'Tab', shift: true, command: cmd('prev_side') },
  { key: 'ArrowUp', command: cmd('prev') },
  { key: 'ArrowDown', command: cmd('next') },
  { key: 'ArrowLeft', ctrl: 'any', command: nudge(-1) },
  { key: 'ArrowRight', ctrl: 'any', command: nudge(1) },
  { key: '[', command: cmd('snap_prev_gap') },
  { key: ']', command: cmd('snap_next_gap') },
  { key: 'a', command: cmd('add') },
  { key: 'd', command: cmd('delete') },
  { key: 'u', command: cmd('undo') },
  { key: '+', command: cmd('zoom_in') },
  { key: '=', command: cmd('zoom_in') },
  { key: '-', command: cmd('zoom_out') },
  { key: '<', command: cmd('scroll', { by: -0.5 }) },
  { key: '>', command: cmd('scroll', { by: 0.5 }) },
  { key: ' ', command: cmd('play', { before: -3, after: 3 }) },
  { key: ',', command: cmd('play', { before: -3, after: 0 }) },
  { key: '.', command: cmd('play', { before: 0, after: 3 }) },
  { key: 'Escape', command: cmd('stop') },
  { key: 'm', command: cmd('map') },
  { key: 'Enter', command: cmd('accept') },
  { key: 'q', command: cmd('quit') },
  { key: 'y', command: cmd('yes') },
];

export const screenKeys = {
  files: [
    { key: 'r', code: 'KeyR', ctrl: 'yes', command: cmd('record') },
    { key: 'Enter', command: cmd('continue') },
    { key: 'Delete', command: cmd('clear_files') },
    { key: 'Backspace', command: cmd('clear_files') },
  ],
  settings: [
    { key: 'Enter', input: true, command: cmd('save_settings') },
    { key: 'Escape', input: true, command: cmd('back') },
  ],
  loading: [{ key: 'Escape', command: cmd('cancel') }],
  release: {
    source: [
      { key: 'Enter', input: true, command: cmd('find_release') },
      { key: 'Escape', input: true, command: cmd('back') },
    ],
    candidates: [
      { key: 'ArrowUp', command: cmd('cursor', { delta: -1 }) },
      { key: 'ArrowDown', command: cmd('cursor', { delta: 1 }) },
      { key: 'Home', command: cmd('cursor', { to: 0 }) },
      { key: 'End', command: cmd('cursor', { to: -1 }) },
      { key: 'Enter', command: cmd('pick_candidate') },
      { key: 'Escape', command: cmd('back') },
    ],
    found: [
      { key: 'Enter', command: cmd('use_release') },
      { key: 'Escape', command: cmd('back') },
    ],
  },
  review: { normal: reviewKeys, confirm_quit: reviewKeys, mapping: reviewKeys },
  write: {
    options: [
      { key: 'Enter', input: true, command: cmd('write_tracks') },
      { key: 'Escape', input: true, command: cmd('back') },
    ],
    done: [
      { key: 'Enter', command: cmd('start_over') },
      { key: 'Escape', command: cmd('start_over') },
    ],
  },
  record: {
    opening: [{ key: 'Escape', command: cmd('record_leave') }],
    failed: [
      { key: 'Enter', command: cmd('record_ready') },
      { key: 'Escape', command: cmd('record_leave') },
    ],
    ready: [
      { key: 'Enter', command: cmd('record_start') },
      { key: 'Escape', command: cmd('record_leave') },
    ],
    recording: [
      { key: 'Enter', command: cmd('record_stop') },
      { key: 'Escape', command: cmd('record_escape') },
    ],
    countdown: [
      { key: 'Enter', command: cmd('record_stop') },
      { key: 'Escape', command: cmd('record_escape') },
    ],
    confirm_discard: [{ key: 'y', command: cmd('record_discard') }],
  },
};

export const legends = {
  files: 'Ctrl+O open recordings · Ctrl+R record a record · ⏎ continue · Del clear · Ctrl+, settings',
  settings: '⏎ save · Esc back · Tab next field · Ctrl+= Ctrl+- text size',
  loading: 'Esc cancel',
  release: {
    source: '⏎ find · Esc back · Tab next field',
    candidates: '↑↓ pick · ⏎ use it · Esc search again',
    found: '⏎ analyze · Esc search again',
    found_record: '⏎ get ready to record · Esc search again',
  },
  record: {
    opening: 'Esc back',
    failed: '⏎ try again · Esc back · Ctrl+, settings',
    ready: '⏎ start recording · Esc back · Ctrl+, settings',
    starting: '',
    recording: '⏎ stop and review · Esc discard',
    countdown: '⏎ stop now · Esc keep recording',
    confirm_discard: 'y discard the recording · any other key keeps recording',
    stopping: '',
  },
  write: {
    options: '⏎ write the tracks · Esc back to review · Tab next option',
    done: '⏎ start over with other recordings',
  },
  review: {
    normal: '↑↓ pick ←→ move [] gap a add d del u undo +- zoom <> scroll ␣,. play m map ⏎ write q quit',
    confirm_quit: 'y quit without writing · any other key stays',
    mapping: '↑↓ choose · ⏎ mark, then ⏎ on another to swap · Esc done',
  },
};

export function legendText(s = state) {
  const entry = legends[s.screen];
  if (entry === undefined) return '';
  if (typeof entry === 'string') return entry;
  let mode = modeOf(s);
  if (s.screen === 'release' && mode === 'found' && s.release?.forRecording) mode = 'found_record';
  if (mode in entry) return entry[mode];
  return entry.normal ?? '';
}

// A word of the description; a comma or another stop after it is still part of the text.
const isWord = (w) => /^[a-z]{3,}[,.;:]?$/.test(w);

/** Entries of a legend text, each {keys: [..], text} (keys empty for plain text), and the separator. */
export function legendEntries(text) {
  if (!text) return { entries: [], sep: ' · ' };
  let groups;
  let sep;
  if (text.includes(' · ')) {
    groups = text.split(' · ').map((e) => e.split(' '));
    sep = ' · ';
  } else {
    // Pairs of a key and its word ("a add d del"), unless a pair would start with a word: then
    // the text is one entry ("⏎ start over with other recordings").
    const words = text.split(' ');
    const pairs = [];
    for (let i = 0; i < words.length; i += 2) pairs.push(words.slice(i, i + 2));
    if (pairs.every((p) => p.length === 2 && !isWord(p[0]))) {
      groups = pairs;
      sep = '  ';
    } else {
      groups = [words];
      sep = ' · ';
    }
  }
  const entries = groups.map((words) => {
    let at = words.findIndex(isWord);
    if (at < 0) at = words.length > 1 ? 1 : 0;
    return { keys: words.slice(0, at), text: words.slice(at).join(' ') };
  });
  return { entries, sep };
}

// A key pressed alone that only changes the next key: it answers no question.
const modifiers = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'CapsLock', 'OS', 'Super', 'Hyper', 'Fn']);

function matches(entry, e) {
  const keyOk = entry.key === e.key || (entry.code !== undefined && entry.code === e.code);
  if (!keyOk) return false;
  const ctrl = e.ctrlKey || e.metaKey;
  if (entry.ctrl === undefined && ctrl) return false;
  if (entry.ctrl === 'yes' && !ctrl) return false;
  if (entry.shift !== undefined && entry.shift !== e.shiftKey) return false;
  return true;
}

function tableOf(s) {
  const t = screenKeys[s.screen];
  if (!t) return [];
  if (Array.isArray(t)) return t;
  return t[modeOf(s)] ?? t.normal ?? [];
}

function fromInput(e) {
  const el = e.target;
  const tag = el && el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

/** The command of a key press in the current state, or null. */
export function commandFor(e, s = state) {
  const inInput = fromInput(e);
  for (const entry of globalKeys) if (matches(entry, e)) return entry.command(e);
  for (const entry of tableOf(s)) {
    if (inInput && !entry.input) continue;
    if (matches(entry, e)) return entry.command(e);
  }
  const plain = !e.ctrlKey && !e.metaKey && !modifiers.has(e.key);
  if (plain && s.screen === 'review' && modeOf(s) === 'confirm_quit') return { kind: 'dismiss' };
  if (plain && s.screen === 'record' && modeOf(s) === 'confirm_discard') return { kind: 'record_keep' };
  return null;
}

export function installKeys(dispatch) {
  window.addEventListener('keydown', (e) => {
    const ctrl = e.ctrlKey || e.metaKey;
    if (e.key === 'F5' || (ctrl && (e.key === 'r' || e.key === 'R' || e.code === 'KeyR'))) e.preventDefault();
    if (e.repeat && (e.key === 'Tab' || e.key === 'Enter')) {
      e.preventDefault();
      return;
    }
    const command = commandFor(e);
    if (!command) return;
    e.preventDefault();
    dispatch(command);
  });
}
