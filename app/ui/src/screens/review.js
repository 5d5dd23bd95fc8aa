// The review screen: the waveform of the current side with its cuts, the ruler and the track
// table, all drawn from the back end's view; every review key is sent as an action.
import { html, nothing } from 'lit-html';
import { api } from '../bridge.js';
import { state, setState, setStatus, errorStatus } from '../state.js';
import { formatTime, formatDuration, plural, shorten } from '../format.js';
import { showLoading, listedCell } from '../frame.js';
import { createWaveView } from '../wave.js';
import { showWrite } from './write.js';

export const waveView = createWaveView();

export async function analyze() {
  showLoading('Analyzing the recordings');
  try {
    const answer = await api.analyze(false);
    setState({
      screen: 'review',
      progress: null,
      review: { view: answer.review, playing: false, notes: answer.notes || [], warnings: answer.warnings || [] },
      attribution: answer.review.attribution,
    });
    const warnings = answer.warnings || [];
    if (warnings.length) setStatus(warnings.join('; '), 'error');
    return answer;
  } catch (e) {
    setState({ screen: state.release ? 'release' : 'files', progress: null });
    errorStatus(e);
    return null;
  }
}

export async function closeReview() {
  try {
    await api.reviewClose();
  } catch {
    // the review is forgotten either way
  }
  setState({ review: null });
}

// Whether the user changed cuts in this review, or it holds cuts changed earlier and saved.
const hasEditedCuts = (view) => (view?.sides || []).some((side) => (side.cuts || []).some((c) => c.edited));

export async function reviewAction(action) {
  let view;
  try {
    view = await api.reviewApply(action);
  } catch (e) {
    errorStatus(e);
    return;
  }
  let playing = state.review ? state.review.playing : false;
  if (action.kind === 'play' && !view.message) playing = true;
  if (action.kind === 'stop') playing = false;
  const before = state.review || { notes: [], warnings: [] };
  const edited = Boolean(before.edited || view.dirty || hasEditedCuts(view));
  setState({ review: { ...before, view, playing, edited } });
  if (view.outcome === 'write') showWrite();
  else if (view.outcome === 'quit') {
    setState({ screen: 'files', review: null, attribution: '' });
    setStatus(edited ? 'Nothing written. Edited cuts are kept next to the recordings.' : 'Nothing written.');
  }
}

export function stoppedPlaying() {
  if (state.review?.playing) setState({ review: { ...state.review, playing: false } });
}

let polling = false;

/** Follows the playhead once per animation frame while a stretch plays. */
export async function pollPlayhead() {
  if (polling) return;
  polling = true;
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  while (state.screen === 'review' && state.review?.playing) {
    let at = null;
    try {
      at = await api.reviewPlayhead();
    } catch {
      at = null;
    }
    if (!Array.isArray(at)) {
      stoppedPlaying();
      break;
    }
    waveView.playhead(at);
    await frame();
  }
  waveView.playhead(null);
  polling = false;
}

let scrollOwed = 0;
let scrolling = false;

export async function scrollWave(e) {
  if (e.ctrlKey || state.screen !== 'review' || state.review?.view?.mode !== 'normal') return;
  const distance = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
  if (!distance) return;
  e.preventDefault();
  const width = Math.max(1, e.currentTarget.getBoundingClientRect().width);
  const px = e.deltaMode === 1 ? distance * 16 : e.deltaMode === 2 ? distance * width : distance;
  scrollOwed += px / width;
  if (scrolling) return;
  scrolling = true;
  while (scrollOwed !== 0) {
    const by = scrollOwed;
    scrollOwed = 0;
    await reviewAction({ kind: 'scroll', by });
  }
  scrolling = false;
}

const sideLabel = (side) => (side.name ? `Side ${side.name}` : 'Recording');

export function reviewStatus(s) {
  const r = s.review;
  if (s.screen !== 'review' || !r?.view) return null;
  if (r.view.mode === 'confirm_quit')
    return { text: 'Quit without writing tracks? Your cuts are saved. (y/n)', kind: 'confirm' };
  if (r.view.message) return { text: r.view.message, kind: 'note' };
  if (r.playing) return { text: 'Playing · Esc stops', kind: 'playing' };
  return null;
}

export function reviewHeader(s) {
  const view = s.review?.view;
  if (!view) return html`<div class="header" data-id="header"><span>Review</span></div>`;
  const side = view.sides[view.current];
  return html`<div class="header" data-id="header">
    <span class="head-title"
      >${sideLabel(side)} · ${view.current + 1}/${view.sides.length} · ${side.file_name} · ${side.track_count}
      track${plural(side.track_count)}</span
    >
    <span class="bad cut" data-id="notes">${(side.notes || []).join(' · ')}</span>
    <span class="muted" data-id="zoom">zoom ${view.zoom} · ${view.true_peaks ? 'sample peaks' : 'loudness'}</span>
  </div>`;
}

function ruler(view, side) {
  const span = Math.max(1, view.view_to - view.view_from);
  const p = Math.min(100, Math.max(0, ((view.selected_frame - view.view_from) / span) * 100));
  const time = formatTime(view.selected_frame / side.rate);
  return html`<div class="ruler" data-id="ruler">
    <span class=${p < 28 ? 'hidden' : ''} data-id="ruler-from">${formatTime(view.view_from / side.rate)}</span>
    <span class=${p > 72 ? 'hidden' : ''} data-id="ruler-to">${formatTime(view.view_to / side.rate)}</span>
    ${p > 50
      ? html`<span class="marker-time em" data-id="marker-time" style="right: ${100 - p}%">${time} ▲</span>`
      : html`<span class="marker-time em" data-id="marker-time" style="left: ${p}%">▲ ${time}</span>`}
  </div>`;
}

function cursorCell(row) {
  const mark = row.mark || ' ';
  if (row.selected) return row.at_end ? `${mark}<` : `>${mark}`;
  return ` ${mark}`;
}

function trackTable(side) {
  return html`<div class="tracks-box" data-id="tracks-box">
    <table class="tracks review-tracks" data-id="tracks">
      <thead>
        <tr>
          <th></th><th>Pos</th><th class="title-col">Title</th><th class="num">Start</th><th class="num">Length</th
          ><th class="num">Listed</th><th class="num">Conf</th>
        </tr>
      </thead>
      <tbody>
        ${side.tracks.map(
          (row) => html`<tr class="${row.selected ? 'cursor' : ''} ${row.extra ? 'flagged' : ''}">
            <td class="pre" data-id="cursor">${cursorCell(row)}</td>
            <td>${row.pos}</td>
            <td class="title-col" title=${row.title}>${row.title}</td>
            <td class="num">${row.start_frame != null ? formatTime(row.start_frame / side.rate) : '–'}</td>
            <td class="num">${row.length_frames != null ? formatTime(row.length_frames / side.rate) : '–'}</td>
            ${listedCell(row.listed_secs, row.listed_estimated)}
            <td class="num">${row.confidence != null ? `${row.confidence}%` : ''}</td>
          </tr>`,
        )}
      </tbody>
    </table>
  </div>`;
}

function lengthText(side) {
  const recorded = (side.end - side.start) / side.rate;
  if (side.expected_secs == null) return `${formatDuration(recorded)} recorded`;
  const diff = recorded - side.expected_secs;
  return `${formatDuration(recorded)} recorded, ${formatDuration(side.expected_secs)} listed (${diff >= 0 ? '+' : '-'}${formatDuration(Math.abs(diff))})`;
}

function mappingPopup(view) {
  const lines = view.sides.map((side, i) => {
    const cursor = i === view.mapping.cursor ? '>' : ' ';
    const marked = i === view.mapping.marked ? '*' : ' ';
    return {
      i,
      text: `${cursor}${marked} ${sideLabel(side).padEnd(8)} ${shorten(side.file_name, 20)} ${lengthText(side)}`,
    };
  });
  return html`<div class="popup" data-id="mapping">
    <p class="title">Sides and recordings</p>
    <ul class="rows">
      ${lines.map((l) => html`<li class=${l.i === view.mapping.cursor ? 'cursor' : ''}>${l.text}</li>`)}
    </ul>
    <p class="muted">↑↓ choose · ⏎ mark, then ⏎ on another to swap · Esc done</p>
  </div>`;
}

export function reviewScreen(s) {
  const view = s.review?.view;
  if (!view) return html`<p class="muted">Analyzing…</p>`;
  const side = view.sides[view.current];
  return html`<div class="wave-screen wave">
    <div class="wave-area" data-id="wave" @wheel=${{ handleEvent: scrollWave, passive: false }}>
      <canvas data-id="wave-canvas"></canvas>
      <canvas data-id="wave-overlay"></canvas>
    </div>
    ${ruler(view, side)} ${trackTable(side)}
    ${view.mode === 'mapping' && view.mapping ? mappingPopup(view) : nothing}
  </div>`;
}

/** After a render: hand the canvases to the waveform view and follow the playhead. */
export function afterReviewRender(root, s) {
  const view = s.screen === 'review' ? s.review?.view : null;
  const canvas = view && root.querySelector('[data-id="wave-canvas"]');
  if (!canvas) {
    waveView.detach();
    return;
  }
  waveView.attach(canvas, root.querySelector('[data-id="wave-overlay"]'), view, view.sides[view.current]);
  if (s.review.playing && !polling) pollPlayhead();
}
