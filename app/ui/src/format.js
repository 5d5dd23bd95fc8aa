// Texts of times, rates and sizes shared by every screen.

/** Nearest whole number, halves up. */
export const roundHalfUp = (x) => Math.floor(x + 0.5);

/** x with d decimals, halves up. */
export function fixed(x, d) {
  const f = 10 ** d;
  return (Math.floor(x * f + 0.5) / f).toFixed(d);
}

const pad2 = (n) => String(n).padStart(2, '0');

export function formatTime(secs) {
  const ms = roundHalfUp(Math.max(0, Number(secs) || 0) * 1000);
  const m = Math.floor(ms / 60000);
  const s = Math.floor(ms / 1000) % 60;
  return `${m}:${pad2(s)}.${String(ms % 1000).padStart(3, '0')}`;
}

export function formatDuration(secs) {
  const s = roundHalfUp(Math.max(0, Number(secs) || 0));
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

export function formatLongDuration(secs) {
  const s = Math.floor(Math.max(0, Number(secs) || 0));
  if (s < 3600) return formatDuration(s);
  return `${Math.floor(s / 3600)}:${pad2(Math.floor(s / 60) % 60)}:${pad2(s % 60)}`;
}

export function formatRate(hz) {
  const k = Number(hz) / 1000;
  return `${Number.isInteger(k) ? k : fixed(k, 1)} kHz`;
}

export function formatBytes(bytes) {
  const b = Number(bytes) || 0;
  return b >= 1e9 ? `${fixed(b / 1e9, 2)} GB` : `${fixed(b / 1e6, 1)} MB`;
}

/** "s" unless the count is 1. */
export const plural = (n) => (n === 1 ? '' : 's');

/** Characters, not UTF-16 units: names may hold any script. */
export function shorten(text, width) {
  const chars = Array.from(text);
  if (chars.length <= width) return chars.join('').padEnd(width + (text.length - chars.length));
  return chars.slice(0, width - 1).join('') + '…';
}
