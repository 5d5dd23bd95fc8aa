// Waveform pictures: decoding the bytes of the two waveform commands, painting columns, gaps,
// markers and the playhead on two stacked canvases, and the controllers of the review's and the
// recording's canvases.
import { api } from './bridge.js';

export const maxColumns = 8192;
const GAP = 1;
const DIM = 2;
const NOTHING = 4;

/** {columns, shape, flags} from the 4 + 9N bytes of a waveform answer. */
export function decodeWaveform(bytes) {
  let u8;
  if (bytes instanceof ArrayBuffer) u8 = new Uint8Array(bytes.slice(0));
  else if (ArrayBuffer.isView(bytes)) u8 = new Uint8Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
  else if (Array.isArray(bytes)) u8 = Uint8Array.from(bytes);
  else throw new Error(`unexpected waveform bytes: ${bytes === null ? 'null' : typeof bytes}`);
  if (u8.length < 4) throw new Error(`unexpected waveform bytes: ${u8.length} bytes`);
  const data = new DataView(u8.buffer);
  const columns = data.getUint32(0, true);
  if (u8.length < 4 + 9 * columns) throw new Error(`unexpected waveform bytes: ${u8.length} bytes for ${columns} columns`);
  const shape = new Float32Array(2 * columns);
  for (let i = 0; i < 2 * columns; i++) shape[i] = data.getFloat32(4 + 4 * i, true);
  const flags = u8.slice(4 + 8 * columns, 4 + 9 * columns);
  return { columns, shape, flags };
}

export function columnOf(frame, from, to, width) {
  if (frame === null || frame === undefined || frame < from || frame > to || width === 0) return null;
  return Math.min(width - 1, Math.floor(((frame - from) * width) / Math.max(1, to - from)));
}

function colours() {
  const css = getComputedStyle(document.documentElement);
  const v = (name) => css.getPropertyValue(name).trim();
  return {
    bg: v('--bg'),
    wave: v('--blue'),
    gap: v('--blue-gap'),
    dim: v('--dim'),
    green: v('--green'),
    red: v('--red'),
    magenta: v('--magenta'),
    white: v('--fg'),
    yellow: v('--yellow'),
  };
}

const ratio = () => window.devicePixelRatio || 1;

/** view: view_from, view_to and selected_frame (or null); side: start, end, start_flagged, cuts. */
export function drawWaveform(canvas, waveform, view, side) {
  const ctx = canvas.getContext('2d');
  const { width, height } = canvas;
  const c = colours();
  ctx.fillStyle = c.bg;
  ctx.fillRect(0, 0, width, height);
  if (!waveform) return;
  if (waveform.error) {
    ctx.fillStyle = c.red;
    ctx.font = `${Math.round(14 * ratio())}px monospace`;
    ctx.textBaseline = 'middle';
    ctx.fillText(`Waveform unavailable: ${waveform.error}`, 12, height / 2);
    return;
  }
  const { columns, shape, flags } = waveform;
  ctx.fillStyle = c.gap;
  for (let k = 0; k < columns; k++) if (flags[k] & GAP && !(flags[k] & DIM)) ctx.fillRect(k, 0, 1, height);
  const mid = height / 2;
  const half = (height - 1) / 2;
  for (let k = 0; k < columns; k++) {
    if (flags[k] & NOTHING) continue;
    const top = Math.floor(mid - shape[2 * k + 1] * half);
    const bottom = Math.ceil(mid - shape[2 * k] * half);
    ctx.fillStyle = flags[k] & DIM ? c.dim : c.wave;
    ctx.fillRect(k, top, 1, Math.max(1, bottom - top));
  }
  if (!view || !side) return;
  const at = (frame) => columnOf(frame, view.view_from, view.view_to, columns);
  const mark = (frame, colour, wide) => {
    const x = at(frame);
    if (x === null) return;
    ctx.fillStyle = colour;
    if (wide) ctx.fillRect(x - 1, 0, 3, height);
    else ctx.fillRect(x, 0, 1, height);
  };
  mark(side.start, side.start_flagged ? c.red : c.green, false);
  mark(side.end, c.green, false);
  for (const cut of side.cuts || []) {
    const colour = cut.predicted ? c.dim : cut.flagged ? c.red : cut.edited ? c.magenta : c.white;
    mark(cut.frame, colour, false);
  }
  mark(view.selected_frame, c.yellow, true);
}

/** playhead: [recording index, frame] or null. */
export function drawPlayhead(overlay, view, side, playhead) {
  const ctx = overlay.getContext('2d');
  ctx.clearRect(0, 0, overlay.width, overlay.height);
  if (!playhead || !view || !side || playhead[0] !== side.file_index) return;
  const x = columnOf(playhead[1], view.view_from, view.view_to, overlay.width);
  if (x === null) return;
  ctx.fillStyle = colours().magenta;
  ctx.fillRect(x, 0, 2, overlay.height);
}

/** Sizes both canvases to their parent in device pixels; true when the size changed. */
function fit(canvas, overlay) {
  const box = canvas.parentElement.getBoundingClientRect();
  const r = ratio();
  const width = Math.min(maxColumns, Math.max(1, Math.floor(box.width * r)));
  const height = Math.max(1, Math.floor(box.height * r));
  let changed = false;
  for (const c of [canvas, overlay]) {
    if (c.width !== width || c.height !== height) {
      c.width = width;
      c.height = height;
      changed = true;
    }
  }
  return changed;
}

/** The review's canvases: fetches the picture only when the side, range or width changes. */
export function createWaveView() {
  let canvas = null;
  let overlay = null;
  let observer = null;
  let view = null;
  let side = null;
  let waveform = null;
  let key = null;
  let fetching = false;
  let playhead = null;

  const keyNow = () => [side.file_index, view.view_from, view.view_to, canvas.width].join(':');

  async function draw() {
    if (!view || !side || !canvas || !canvas.width) return;
    const wanted = keyNow();
    if (wanted !== key) {
      if (fetching) return;
      fetching = true;
      try {
        waveform = decodeWaveform(await api.reviewWaveform(canvas.width));
        key = wanted;
      } catch (e) {
        console.warn('review_waveform failed', String(e));
        waveform = { error: String(e instanceof Error ? e.message : e) };
        key = null;
      } finally {
        fetching = false;
      }
      if (!canvas || !view) return;
      if (keyNow() !== wanted) return draw();
    }
    drawWaveform(canvas, waveform, view, side);
    if (overlay) drawPlayhead(overlay, view, side, playhead);
  }

  function resized() {
    if (!canvas) return;
    fit(canvas, overlay);
    draw();
  }

  return {
    attach(c, o, v, s) {
      view = v;
      side = s;
      if (c !== canvas || o !== overlay) {
        if (observer) observer.disconnect();
        canvas = c;
        overlay = o;
        observer = new ResizeObserver(resized);
        observer.observe(c.parentElement);
        resized();
      } else {
        draw();
      }
    },
    playhead(p) {
      playhead = p;
      if (overlay && view) drawPlayhead(overlay, view, side, playhead);
    },
    detach() {
      if (observer) observer.disconnect();
      observer = null;
      canvas = overlay = null;
      key = null;
      waveform = null;
      view = side = null;
      playhead = null;
    },
  };
}

/** The recording's canvases: a fresh picture at most every 200 ms, at once after a resize. */
export function createLiveView() {
  let canvas = null;
  let overlay = null;
  let observer = null;
  let live = null;
  let waveform = null;
  let lastFetch = 0;
  let fetching = false;

  function paint() {
    const side = live.side;
    const view = { view_from: live.view_from, view_to: live.view_to, selected_frame: null };
    drawWaveform(canvas, waveform, view, side);
    drawPlayhead(overlay, view, side, [side.file_index, live.recorded_frames]);
  }

  async function draw() {
    if (!canvas || !canvas.width || !live) return;
    if (!fetching && Date.now() - lastFetch >= 200) {
      fetching = true;
      const width = canvas.width;
      try {
        waveform = decodeWaveform(await api.recordWaveform(width));
      } catch (e) {
        console.warn('record_waveform failed', String(e));
        waveform = { error: String(e instanceof Error ? e.message : e) };
      } finally {
        fetching = false;
        lastFetch = Date.now();
      }
      if (!canvas || !live) return;
      if (!waveform.error && waveform.columns !== canvas.width) {
        lastFetch = 0;
        return draw();
      }
    }
    paint();
  }

  function resized() {
    if (!canvas) return;
    if (fit(canvas, overlay)) lastFetch = 0;
    draw();
  }

  return {
    attach(c, o, l) {
      live = l;
      if (c !== canvas || o !== overlay) {
        if (observer) observer.disconnect();
        canvas = c;
        overlay = o;
        lastFetch = 0;
        observer = new ResizeObserver(resized);
        observer.observe(c.parentElement);
        resized();
      } else {
        draw();
      }
    },
    detach() {
      if (observer) observer.disconnect();
      observer = null;
      canvas = overlay = null;
      waveform = null;
      live = null;
    },
  };
}
