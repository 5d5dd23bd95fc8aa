// The frame every screen shares: header, screen, attribution, footer with the key legend and the
// status line; links, the loading screen and the progress steps.
import { html, nothing } from 'lit-html';
import { api } from './bridge.js';
import { state, setState, setStatus } from './state.js';
import { legendText, legendEntries } from './keys.js';
import { roundHalfUp, formatDuration } from './format.js';

const addressPattern = /https:\/\/[^\s<>"']+/g;
const trailing = /[.,;:!?)\]]+$/;

function openLink(e, url) {
  e.preventDefault();
  api.openUrl(url).catch((err) => setStatus(`Couldn't open ${url}: ${String(err)}`, 'error'));
}

/** Text with every https address made a link that opens in the system browser. */
export function linkify(text) {
  if (!text) return nothing;
  text = String(text);
  const parts = [];
  let last = 0;
  for (const m of text.matchAll(addressPattern)) {
    let url = m[0];
    const cut = url.match(trailing);
    if (cut) url = url.slice(0, url.length - cut[0].length);
    if (!url.slice('https://'.length)) continue;
    parts.push(text.slice(last, m.index));
    parts.push(html`<a href=${url} @click=${(e) => openLink(e, url)}>${url}</a>`);
    last = m.index + url.length;
  }
  if (!parts.length) return text;
  parts.push(text.slice(last));
  return parts;
}

/** The key that unfolds a status line that does not fit, with the words the legend shows. */
export const statusKey = { label: 'Ctrl+E', unfold: 'whole message', fold: 'fold message' };

export function legend(s, statusEntry = null) {
  const { entries, sep } = legendEntries(legendText(s));
  if (statusEntry) entries.push({ keys: [statusKey.label], text: statusEntry });
  const out = [];
  entries.forEach((entry, i) => {
    if (i) out.push(html`<span class="sep">${sep}</span>`);
    out.push(
      entry.keys.length
        ? html`<span class="entry">${entry.keys.map((k, j) => html`${j ? ' ' : ''}<kbd>${k}</kbd>`)} ${entry.text}</span>`
        : html`<span class="entry">${entry.text}</span>`,
    );
  });
  return html`<div class="legend" data-id="legend">${out}</div>`;
}

/** The status the line shows, by precedence: the review's, a record question, the page's, the record's. */
export function shownStatus(s, reviewStatus, recordStatus) {
  let shown = reviewStatus;
  if (!shown && recordStatus && recordStatus.kind === 'confirm') shown = recordStatus;
  if (!shown) shown = s.status;
  if (!shown) shown = recordStatus;
  return shown || null;
}

/** What tells one status from another: a changed text is a new status, with its own unfolding. */
export const statusId = (shown) => (shown ? `${shown.kind}\n${shown.text}` : null);

// A status that does not fit on its line unfolds above the footer while the pointer rests on it
// (or on the unfolded text), and stays unfolded after a click or the key until folded again or
// replaced. `statusCut` holds the id of the status measured too long for its line.
let shownId = null;
let leaveTimer = null;

export const statusUnfolded = (s, id) =>
  id !== null && s.statusCut === id && (s.statusPinned === id || s.statusHover === id);

/** The key's and the click's command: unfolds or folds the status shown, when it does not fit. */
export function toggleStatus() {
  if (shownId === null || state.statusCut !== shownId) return;
  // unfolded by the pointer alone, it stays unfolded; pinned, it folds even under the pointer
  if (state.statusPinned === shownId) setState({ statusPinned: null, statusHover: null });
  else setState({ statusPinned: shownId });
}

function hoverStatus(on) {
  clearTimeout(leaveTimer);
  if (on) {
    if (state.statusHover !== shownId) setState({ statusHover: shownId });
    return;
  }
  // a moment to move the pointer from the line up onto the unfolded text
  leaveTimer = setTimeout(() => {
    if (state.statusHover !== null) setState({ statusHover: null });
  }, 250);
}

function clickStatus(e) {
  if (e.target.closest('a')) return;
  toggleStatus();
}

export function statusLine(s, shown, id = statusId(shown)) {
  shownId = id;
  if (!shown) return html`<div class="status"></div>`;
  const cut = s.statusCut === shownId;
  // One template whether folded or not: the line stays the same element under the pointer, so a
  // press and its release land on the same element and make a click.
  return html`<div
      class="status ${shown.kind} ${cut ? 'long' : ''}"
      data-id="status"
      @mouseenter=${() => cut && hoverStatus(true)}
      @mouseleave=${() => cut && hoverStatus(false)}
      @click=${clickStatus}
    >${linkify(shown.text)}</div>${statusUnfolded(s, shownId)
      ? html`<div
          class="status-full ${shown.kind}"
          data-id="status-full"
          @mouseenter=${() => hoverStatus(true)}
          @mouseleave=${() => hoverStatus(false)}
          @click=${clickStatus}
        >${linkify(shown.text)}</div>`
      : nothing}`;
}

/** After a render: notes whether the status shown is cut on its line (one more render when that changed). */
export function measureStatus(root) {
  const el = root.querySelector('.footer .status');
  const cut = Boolean(el && shownId !== null && el.scrollWidth > el.clientWidth + 0.5);
  const id = cut ? shownId : null;
  if (state.statusCut !== id) setState({ statusCut: id });
}

export function titleHeader(title, s) {
  return html`<div class="header" data-id="header">
    <span>${title}</span><span class="muted">${s.info?.version ?? ''}</span>
  </div>`;
}

const bar = (fraction) => {
  const f = Math.min(1, Math.max(0, Number(fraction) || 0));
  const lit = roundHalfUp(40 * f);
  return '█'.repeat(lit) + '░'.repeat(40 - lit);
};

export function loadingScreen(s) {
  const p = s.progress || { what: '', steps: {}, text: '' };
  const indexes = Object.keys(p.steps || {})
    .map(Number)
    .sort((a, b) => a - b);
  return html`
    <p class="title">${p.what}…</p>
    ${indexes.length
      ? html`<ul class="progress" data-id="progress">
          ${indexes.map((i) => {
            const step = p.steps[i];
            const pct = String(roundHalfUp(100 * (Number(step.fraction) || 0))).padStart(3);
            return html`<li>${bar(step.fraction)} ${pct}% ${step.name}</li>`;
          })}
        </ul>`
      : nothing}
    ${p.text ? html`<p data-id="progress-text">${p.text}</p>` : nothing}
    <p class="muted">Esc cancels</p>
  `;
}

/** Starts the loading screen for a long command. */
export function showLoading(what) {
  setState({ screen: 'loading', progress: { what, steps: {}, text: '' }, status: null });
}

/** The handler of every progress channel. */
export function onStep(step) {
  const p = state.progress ? { ...state.progress } : { what: '', steps: {}, text: '' };
  switch (step && step.step) {
    case 'reading':
      p.steps = { ...(p.steps || {}), [step.file]: { name: step.name, fraction: step.fraction } };
      break;
    case 'searching':
      p.text = `Searching Discogs for ${step.what}…`;
      break;
    case 'fetching':
      p.text = `Fetching candidate ${step.n} of ${step.of}…`;
      break;
    case 'filling_durations':
      p.text = 'Asking MusicBrainz for track lengths…';
      break;
    case 'measuring':
      p.text = 'Measuring the album peak…';
      break;
    case 'writing':
      p.text = `Writing track ${step.track} of ${step.of}: ${step.name}`;
      break;
    default:
      return;
  }
  setState({ progress: p });
}

export const textSizes = [0.8, 0.9, 1, 1.1, 1.25, 1.4, 1.6, 1.8, 2];
const zoomKey = 'platterhand.zoom';

async function applyZoom(factor) {
  setState({ zoom: factor });
  try {
    await api.setZoom(factor);
  } catch (e) {
    setStatus(`Couldn't change the text size: ${String(e)}`, 'error');
    return false;
  }
  return true;
}

export async function textSize(step) {
  let factor = 1;
  if (step !== 0) {
    let at = textSizes.indexOf(state.zoom);
    if (at < 0) at = textSizes.indexOf(1);
    factor = textSizes[Math.min(textSizes.length - 1, Math.max(0, at + step))];
  }
  const applied = await applyZoom(factor);
  try {
    localStorage.setItem(zoomKey, String(factor));
  } catch {
    // a text size that is not kept is no reason to bother the user
  }
  if (applied) setStatus(`Text size ${roundHalfUp(factor * 100)}% · Ctrl+0 resets`);
}

export async function restoreTextSize() {
  let factor = 1;
  try {
    const stored = Number(localStorage.getItem(zoomKey));
    if (textSizes.includes(stored)) factor = stored;
  } catch {
    // no storage: the default size
  }
  await applyZoom(factor);
}

/**
 * A listed length's cell, `unknown` when the catalogue lists none. A medley part's is its share of
 * the medley's listed length, not a length of its own: marked "≈", on the found screen as in the
 * review.
 */
export function listedCell(secs, estimated, unknown = '') {
  if (secs == null) return html`<td class="num">${unknown}</td>`;
  if (!estimated) return html`<td class="num">${formatDuration(secs)}</td>`;
  return html`<td class="num estimated" title="estimated: a share of the medley's listed length"
    >≈${formatDuration(secs)}</td
  >`;
}
