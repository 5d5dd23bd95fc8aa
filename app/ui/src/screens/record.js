// The record screen: open the input, set the gain with the meters, record the album side after
// side, follow it live, and stop by hand or after the last side.
import { html, nothing } from 'lit-html';
import { api } from '../bridge.js';
import { state, setState, patchState, setStatus, errorStatus } from '../state.js';
import { fixed, formatBytes, formatDuration, formatLongDuration, formatRate, formatTime, plural, roundHalfUp } from '../format.js';
import { onStep, showLoading } from '../frame.js';
import { createLiveView } from '../wave.js';
import { analyze } from './review.js';

export const liveView = createLiveView();
let openGeneration = 0;

export async function getReady() {
  const generation = ++openGeneration;
  setState({
    screen: 'record',
    record: { stage: 'opening', ready: null, status: null, error: null, alertUntil: 0, clips: 0, overruns: 0, dropouts: 0 },
    status: null,
  });
  try {
    const ready = await api.recordReady();
    if (generation !== openGeneration) return;
    if (state.record?.stage !== 'opening') {
      await api.recordClose().catch(() => {});
      return;
    }
    patchState('record', { stage: 'ready', ready });
  } catch (e) {
    if (generation === openGeneration && state.record?.stage === 'opening')
      patchState('record', { stage: 'failed', error: String(e) });
  }
}

export async function recordStart() {
  if (state.record?.stage !== 'ready') return;
  patchState('record', { stage: 'starting' });
  try {
    await api.recordStart();
    patchState('record', { stage: 'recording', status: null, alertUntil: 0, clips: 0, overruns: 0, dropouts: 0 });
    setStatus(null);
  } catch (e) {
    patchState('record', { stage: 'failed', error: String(e) });
  }
}

/** Joins a stop reason and the status the analysis left, one full stop between them. */
export function joinReason(reason, text) {
  if (!text) return reason;
  const stop = /[.!?…]$/.test(reason) ? '' : '.';
  return `${reason}${stop} ${text}`;
}

export async function recordStop(reason = null, kind = 'note') {
  if (state.record?.stage !== 'recording') return;
  patchState('record', { stage: 'stopping' });
  try {
    const files = await api.recordStop();
    if (state.release) setState({ release: { ...state.release, forRecording: false } });
    setState({ files, recordings: null, record: null });
    showLoading('Reading the recording');
    const recordings = await api.loadRecordings(onStep);
    setState({ recordings, progress: null });
  } catch (e) {
    setState({ screen: 'files', record: null, progress: null });
    errorStatus(e);
    return;
  }
  const answer = await analyze();
  if (!answer || state.screen !== 'review') return;
  // The take's own notes (clipping, lost audio, glitches, a failed stop) are the user's only word
  // on what went wrong while recording, so they join the status rather than vanish. The note of
  // the saved cuts is the review's own message and stays there.
  const takeNotes = (answer.notes || []).filter((n) => n !== answer.review?.message);
  // A failure that stopped the take is among its notes too: said once, by the note.
  const cause = reason ? reason.split('; ')[0] : null;
  if (cause && takeNotes.some((n) => n.startsWith(`${cause};`))) reason = null;
  const shown = state.status;
  const parts = takeNotes.map((n) => (/[.!?…]$/.test(n) ? n : `${n}.`));
  if (shown) parts.push(shown.text);
  const text = parts.join(' ');
  const problem = (shown && shown.kind === 'error') || takeNotes.length > 0;
  if (reason) setStatus(joinReason(reason, text), problem ? 'error' : kind);
  else if (text) setStatus(text, problem ? 'error' : shown.kind);
}

export async function recordEscape() {
  const r = state.record;
  if (!r) return;
  if (r.status && r.status.countdown != null) {
    try {
      await api.recordKeep();
    } catch (e) {
      errorStatus(e);
      return;
    }
    patchState('record', { status: { ...state.record.status, countdown: null } });
    setStatus('Still recording; stop it with ⏎.');
  } else {
    patchState('record', { stage: 'confirm_discard' });
    await api.recordHold(true).catch(errorStatus);
  }
}

export async function recordKeep() {
  if (state.record?.stage !== 'confirm_discard') return;
  patchState('record', { stage: 'recording' });
  await api.recordHold(false).catch(errorStatus);
}

export async function recordDiscard() {
  let error = null;
  try {
    await api.recordDiscard();
  } catch (e) {
    error = e;
  }
  setState({ screen: 'release', record: null });
  if (error) errorStatus(error);
  else setStatus('Recording discarded.');
}

export async function recordLeave() {
  await api.recordClose().catch(() => {});
  setState({ screen: 'release', record: null, status: null });
}

export function recordTick(status) {
  const r = state.record;
  if (!r || !status) return;
  const clips = status.clipped_samples || 0;
  const overruns = status.overrun_secs || 0;
  const dropouts = status.dropouts || 0;
  const alert = clips > (r.clips || 0) || overruns > (r.overruns || 0) || dropouts > (r.dropouts || 0);
  patchState('record', { status, clips, overruns, dropouts, alertUntil: alert ? Date.now() + 5000 : r.alertUntil });
  // an earlier take that could not be saved to disk after its stop
  if (status.notice) setStatus(status.notice, 'error');
  if (r.stage !== 'recording') return;
  if (state.status && Date.now() - state.statusAt > 4000) setStatus(null);
  if (status.must_stop) recordStop(status.must_stop, 'error');
  else if (status.countdown === 0) recordStop('Stopped after the last side.');
}

let polling = false;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function pollStatus() {
  if (polling) return;
  polling = true;
  while (state.screen === 'record' && state.record?.ready) {
    try {
      recordTick(await api.recordStatus());
    } catch {
      // the last status stays shown
    }
    await pause(100);
  }
  polling = false;
}

const sidePhrase = (side) => (side && side.name ? `side ${side.name}` : 'the record');
// A status that alerts, its text begun as a sentence.
const alerting = (text) => ({ text: text[0].toUpperCase() + text.slice(1), kind: 'error' });

export function recordStatus(s) {
  const r = s.record;
  if (s.screen !== 'record' || !r) return null;
  if (r.stage === 'confirm_discard') return { text: 'Discard this recording? (y/n)', kind: 'confirm' };
  if (r.stage !== 'recording') return null;
  // The input delivers nothing: the take waits for it while the user hears of it.
  const silence = r.status?.silence;
  if (silence) return alerting(silence);
  const live = r.status?.live;
  if (!live) return { text: 'Recording', kind: 'recording' };
  const side = live.side;
  if (r.status.countdown != null)
    return {
      text: `${side.name ? `Side ${side.name}` : 'The record'} looks finished · stopping in ${r.status.countdown} · Esc keeps recording`,
      kind: 'confirm',
    };
  if (live.waiting && live.flip_from != null)
    return { text: `Side ${live.flip_from} done · flip to side ${side.name}`, kind: 'note' };
  if (live.waiting) return { text: `Recording · drop the needle on ${sidePhrase(side)}`, kind: 'recording' };
  const problems = [];
  // Each stretch an overrun lost is told by its length, place and cause; what the writer's queue
  // dropped has no place, and is the computer's doing.
  const missing = r.status.missing || [];
  problems.push(...missing);
  // what was lost in all stays in sight once more than one stretch, or more than the one told, is
  const total = fixed(r.status.overrun_secs || 0, 1);
  const last = missing[missing.length - 1];
  if (last && r.status.overrun_secs > 0 && !last.endsWith(`, ${total} s in all`) && !(missing.length === 1 && last.startsWith(`${total} s `)))
    problems.push(`${total} s missing in all`);
  if (!missing.length && r.status.overrun_secs > 0)
    problems.push(`${fixed(r.status.overrun_secs, 2)} s dropped: the computer fell behind`);
  if (!missing.length && r.status.dropouts > 0) problems.push(`the input glitched ${r.status.dropouts}×`);
  if (r.status.clipped_samples > 0)
    problems.push(`clipping: ${r.status.clipped_samples} samples at full scale · lower the input gain`);
  if (Date.now() < (r.alertUntil || 0) && problems.length) return alerting(problems.join(' · '));
  return { text: `Recording ${sidePhrase(side)} · ⏎ stops · Esc discards`, kind: 'recording' };
}

function meterLabel(i, count) {
  if (count === 1) return 'M';
  if (i === 0) return 'L';
  if (i === 1) return 'R';
  return String(i + 1);
}

export function meter(level, clipped, i, count) {
  const db = Math.min(0, Math.max(-60, level));
  const lit = roundHalfUp(((db + 60) / 60) * 16);
  const cells = [];
  for (let c = 0; c < 16; c++) {
    if (c >= lit) cells.push(html`<span class="off">▯</span>`);
    else {
      const cls = level >= -0.001 ? 'clip' : c >= 14 ? 'hot' : 'on';
      cells.push(html`<span class=${cls}>▮</span>`);
    }
  }
  const text = level <= -120 ? '  -∞' : fixed(level, 1).padStart(5);
  return html`<span class="meter ${clipped ? 'clipped' : ''}" data-id="meter-${i}"
    >${meterLabel(i, count)} ${cells} <span class="db">${text}</span>${clipped ? html` <span class="bad">CLIP</span>` : nothing}</span
  >`;
}

function meters(r, channels) {
  const m = r.status?.meter;
  const count = m ? m.peak_db.length : channels;
  const out = [];
  for (let i = 0; i < count; i++)
    out.push(meter(m ? Number(m.peak_db[i]) : -120, m ? Boolean(m.clipped[i]) : false, i, count));
  return html`<span class="meters" data-id="meters">${out}</span>`;
}

export function recordHeader(s) {
  const r = s.record;
  const live = r?.status?.live;
  const recording = r?.stage === 'recording';
  if (!r || r.stage === 'ready' || !live) {
    return html`<div class="header ${recording ? 'recording' : ''}" data-id="header">
      <span class="head-title">Record · ${s.release?.found?.line ?? ''}</span>
      ${r?.ready ? meters(r, r.ready.format.channels) : nothing}
    </div>`;
  }
  const side = live.side;
  return html`<div class="header ${recording ? 'recording' : ''}" data-id="header">
    <span class="head-title" data-id="recording-side"
      >● Recording ${sidePhrase(side)} · ${live.current + 1}/${live.sides.length} ·
      ${formatLongDuration(r.status.secs)} · ${formatBytes(r.status.bytes)}</span
    >
    ${meters(r, r.ready ? r.ready.format.channels : 2)}
  </div>`;
}

function readyScreen(r) {
  const ready = r.ready;
  const f = ready.format;
  const first = ready.sides[0];
  return html`<p class="title">Ready to record</p>
    <div class="form" data-id="ready">
      <span class="label">input</span><span>${ready.device}</span>
      <span class="label">format</span>
      <div>
        ${f.bits}-bit / ${formatRate(f.rate)} ${f.channels === 1 ? 'mono' : 'stereo'} WAV${ready.dither
          ? ' · dithered to 16 bits'
          : ''}
        ${ready.note ? html`<div class="em" data-id="format-note">${ready.note}</div>` : nothing}
      </div>
      <span class="label">file</span><span class="cut" title=${ready.path}>${ready.path}</span>
      <span class="label">room</span><span class="muted">up to ${formatLongDuration(ready.max_secs)} in one WAV file</span>
    </div>
    ${ready.advice ? html`<p class="muted" data-id="advice">${ready.advice}</p>` : nothing}
    <p class="muted lines" data-id="sides">
      ${ready.sides.map(
        (side) =>
          html`<span
            >Side ${side.name || '–'}: ${side.tracks} track${plural(side.tracks)}${side.expected_secs != null
              ? `, ${formatDuration(side.expected_secs)}`
              : ''}</span
          >`,
      )}
    </p>
    <p>
      Set the gain so the loudest part peaks around −6 dB. Then press <kbd>⏎</kbd> and drop the needle on
      ${sidePhrase(first)}. Flip when a side ends; recording stops by itself after the last side.
    </p>`;
}

function liveScreen(live) {
  const side = live.side;
  return html`<div class="wave-screen wave">
    <div class="wave-area" data-id="wave">
      <canvas data-id="wave-canvas"></canvas>
      <canvas data-id="wave-overlay"></canvas>
    </div>
    <div class="ruler">
      <span>${formatTime(live.view_from / live.rate)}</span><span>${formatTime(live.view_to / live.rate)}</span>
    </div>
    <div class="tracks-box" data-id="tracks-box">
      <table class="tracks review-tracks" data-id="tracks">
        <thead>
          <tr>
            <th></th><th>Pos</th><th class="title-col">Title</th><th class="num">Start</th><th class="num">Length</th
            ><th class="num">Listed</th>
          </tr>
        </thead>
        <tbody>
          ${side.tracks.map(
            (t) => html`<tr class=${t.found ? '' : 'predicted'}>
              <td>${t.start_frame == null ? ' ' : t.found ? '✓' : '~'}</td>
              <td>${t.pos}</td>
              <td class="title-col" title=${t.title}>${t.title}</td>
              <td class="num">${t.start_frame != null ? formatTime(t.start_frame / live.rate) : '–'}</td>
              <td class="num">${t.length_frames != null ? formatTime(t.length_frames / live.rate) : '–'}</td>
              <td class="num">${t.listed_secs != null ? formatDuration(t.listed_secs) : ''}</td>
            </tr>`,
          )}
        </tbody>
      </table>
    </div>
  </div>`;
}

export function recordScreen(s) {
  const r = s.record;
  if (!r || r.stage === 'opening') return html`<p class="muted">Opening the input device…</p>`;
  switch (r.stage) {
    case 'failed':
      return html`<p class="title">Can't record</p>
        <p class="bad" data-id="record-error">${r.error}</p>
        <p class="muted">
          Change the input device or the recordings folder in Settings (<kbd>Ctrl+,</kbd>), then press <kbd>⏎</kbd> to try
          again.
        </p>`;
    case 'ready':
      return readyScreen(r);
    case 'stopping':
      return html`<p class="muted">Finishing the recording…</p>`;
    default: {
      const live = r.status?.live;
      if (!live) return html`<p class="muted">Starting…</p>`;
      return liveScreen(live);
    }
  }
}

export function afterRecordRender(root, s) {
  const r = s.screen === 'record' ? s.record : null;
  const live = r && (r.stage === 'recording' || r.stage === 'confirm_discard') ? r.status?.live : null;
  const canvas = live && root.querySelector('[data-id="wave-canvas"]');
  if (canvas) liveView.attach(canvas, root.querySelector('[data-id="wave-overlay"]'), live);
  else liveView.detach();
  if (r && r.ready && !polling) pollStatus();
}
