// The one way from the page to the back end. Everything else in the page goes through `api`, so a
// test can replace the window's side of the wire and nothing more.
//
// The wire (the window documents it with its bridge):
//   window.webkit.messageHandlers.platterhand.postMessage({cmd, args}) resolves to an envelope:
//     {ok: true, value}   a JSON answer
//     {ok: true, bytes}   raw bytes as base64 (WebKit's reply carries JSON only)
//     {ok: false, error}  the error text
//   A channel is a number the page chooses, passed as the argument's value ({progress: 7}); the
//   window delivers its messages by calling window.__platterhand.deliver([[channel, message], ...])
//   in the order sent, all of a command's before its envelope.
//   Native extras are commands of the same wire: shell_open_dialog {} answers the chosen paths or
//   null, shell_open_url {url}, shell_set_zoom {factor}, and shell_watch_drop {channel}, after
//   which that channel receives {over: bool} while files are dragged and {drop: [paths]}, or
//   {refused: text} for files whose names can't be opened (also for files given on the command
//   line of this or a later start of the program).

const channels = new Map();
let nextChannel = 1;

const hooks = {
  deliver(batch) {
    if (!Array.isArray(batch)) return;
    for (const item of batch) {
      if (!Array.isArray(item)) continue;
      const handler = channels.get(Number(item[0]));
      if (!handler) continue;
      try {
        handler(item[1]);
      } catch (e) {
        // one bad message must not stop the ones after it
        console.warn('channel message failed', String(e));
      }
    }
  },
};
Object.defineProperty(globalThis, '__platterhand', { value: Object.freeze(hooks), configurable: false });

function errorText(e) {
  if (e === undefined || e === null) return 'unknown error';
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (typeof e === 'object' && typeof e.message === 'string') return e.message;
  return String(e);
}

function fromBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes.buffer;
}

/** Runs one command; resolves with its JSON value or an ArrayBuffer, rejects with the plain text. */
export async function invoke(cmd, args = {}) {
  const handler = globalThis.webkit?.messageHandlers?.platterhand;
  if (!handler) throw 'the window does not answer commands';
  let envelope;
  try {
    envelope = await handler.postMessage({ cmd, args });
  } catch (e) {
    throw errorText(e);
  }
  if (!envelope || typeof envelope !== 'object') throw `unexpected answer to ${cmd}`;
  if (envelope.ok !== true) throw errorText(envelope.error);
  if (typeof envelope.bytes === 'string') return fromBase64(envelope.bytes);
  return envelope.value === undefined ? null : envelope.value;
}

/** A fresh progress channel; its number goes into the command's arguments. */
export function channel(onMessage) {
  const id = nextChannel++;
  channels.set(id, onMessage);
  return { id, close: () => channels.delete(id) };
}

async function withChannel(cmd, args, onStep) {
  const ch = channel(onStep);
  try {
    return await invoke(cmd, { ...args, progress: ch.id });
  } finally {
    ch.close();
  }
}

export const api = {
  appInfo: () => invoke('app_info'),
  getSettings: () => invoke('get_settings'),
  saveSettings: (settings) => invoke('save_settings', { settings }),
  validateTemplate: (text) => invoke('validate_template', { text }),
  cancel: () => invoke('cancel'),
  pickFiles: async () => {
    const paths = await invoke('shell_open_dialog');
    return Array.isArray(paths) ? paths.map(String) : null;
  },
  openUrl: (url) => invoke('shell_open_url', { url }),
  setFiles: (paths) => invoke('set_files', { paths }),
  loadRecordings: (onStep) => withChannel('load_recordings', {}, onStep),
  findRelease: (source, onStep) => withChannel('find_release', { source }, onStep),
  pickCandidate: (id, onStep) => withChannel('pick_candidate', { id }, onStep),
  analyze: (fresh) => invoke('analyze', { fresh }),
  reviewState: () => invoke('review_state'),
  reviewApply: (action) => invoke('review_apply', { action }),
  reviewWaveform: (columns) => invoke('review_waveform', { columns }),
  reviewPlayhead: () => invoke('review_playhead'),
  reviewClose: () => invoke('review_close'),
  writeDefaults: () => invoke('write_defaults'),
  writeTracks: (options, onStep) => withChannel('write_tracks', { options }, onStep),
  inputDevices: () => invoke('input_devices'),
  recordReady: () => invoke('record_ready'),
  recordStart: () => invoke('record_start'),
  recordStatus: () => invoke('record_status'),
  recordWaveform: (columns) => invoke('record_waveform', { columns }),
  recordKeep: () => invoke('record_keep'),
  recordHold: (held) => invoke('record_hold', { held }),
  recordStop: () => invoke('record_stop'),
  recordDiscard: () => invoke('record_discard'),
  recordClose: () => invoke('record_close'),
  setZoom: (factor) => invoke('shell_set_zoom', { factor }),
  watchDrop: (onDrop, onOver, onRefused) => {
    const ch = channel((message) => {
      if (!message || typeof message !== 'object') return;
      if (typeof message.over === 'boolean') onOver(message.over);
      if (Array.isArray(message.drop)) onDrop(message.drop.map(String));
      if (typeof message.refused === 'string') onRefused(message.refused);
    });
    return invoke('shell_watch_drop', { channel: ch.id });
  },
};
