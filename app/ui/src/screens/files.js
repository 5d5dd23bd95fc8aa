// The files screen: choose recordings by dialog or drop, or start recording a record.
import { html, nothing } from 'lit-html';
import { api } from '../bridge.js';
import { state, setState, setStatus, errorStatus, refuseWhileBusy } from '../state.js';
import { formatBytes } from '../format.js';
import { onStep, showLoading } from '../frame.js';
import { closeReview } from './review.js';
import { initialRelease } from './release.js';

export async function openFiles() {
  if (refuseWhileBusy()) return;
  try {
    const paths = await api.pickFiles();
    if (!paths) return;
    await useFiles(paths);
  } catch (e) {
    errorStatus(e);
  }
}

export async function useFiles(paths) {
  if (refuseWhileBusy()) return;
  if (state.review) await closeReview();
  let files;
  try {
    files = await api.setFiles(paths);
  } catch (e) {
    errorStatus(e);
    return;
  }
  setState({ files, recordings: null, release: null, record: null, screen: 'files', status: null, attribution: '' });
}

export function clearFiles() {
  setState({ files: null, recordings: null, release: null, status: null });
}

export async function continueToRelease() {
  if (!state.files || !state.files.files?.length) {
    setStatus('Open some recordings first (Ctrl+O).', 'error');
    return;
  }
  showLoading('Reading the recordings');
  try {
    const recordings = await api.loadRecordings(onStep);
    setState({ recordings, release: initialRelease(state.files), screen: 'release', progress: null });
  } catch (e) {
    setState({ screen: 'files', progress: null });
    errorStatus(e);
  }
}

export async function recordRecord() {
  if (state.review) await closeReview();
  let answer;
  try {
    answer = await api.setFiles([]);
  } catch (e) {
    errorStatus(e);
    return;
  }
  setState({
    files: answer && answer.files && answer.files.length ? answer : null,
    recordings: null,
    screen: 'release',
    release: {
      stage: 'source',
      source: { kind: 'search', text: '' },
      candidates: null,
      cursor: 0,
      found: null,
      from: null,
      auto: null,
      forRecording: true,
    },
    record: null,
    status: null,
    attribution: '',
  });
}

const k = (key) => html`<kbd>${key}</kbd>`;

function steps(hasFiles) {
  const rows = [
    {
      n: 1,
      title: 'Open the recordings',
      detail: html`${k('Ctrl+O')} or drop WAV/AIFF files on the window, one per side or one for the album; or record
        one with ${k('Ctrl+R')}`,
      cls: hasFiles ? 'done' : 'current',
    },
    {
      n: 2,
      title: 'Find the release',
      detail: 'a Discogs release ID or link, a search, a barcode or a catalogue number',
      cls: hasFiles ? 'current' : '',
    },
    {
      n: 3,
      title: 'Review and write',
      detail: 'check the cuts on the waveform, play across them, then write FLAC or WAV tracks',
      cls: '',
    },
  ];
  return html`<ol class="steps" data-id="quick-start">
    ${rows.map(
      (r) => html`<li class="step ${r.cls}" data-id="step-${r.n}">
        <span class="step-n">${r.cls === 'done' ? '✓' : r.n}</span>
        <span class="step-title">${r.title}</span>
        <span class="step-detail">${r.detail}</span>
      </li>`,
    )}
  </ol>`;
}

export function filesScreen(s, run) {
  const files = s.files?.files?.length ? s.files : null;
  return html`<div class="files-screen">
    ${steps(Boolean(files))}
    ${s.tokenSet === false
      ? html`<p class="em" data-id="token-missing">
          Discogs needs a personal token before step 2. Add it in Settings (${k('Ctrl+,')}).
        </p>`
      : nothing}
    ${files
      ? html`<p class="title">Recordings</p>
          <table class="files" data-id="files">
            ${files.files.map(
              (f, i) => html`<tr>
                <td class="muted num">${i + 1}</td>
                <td class="name" title=${f.name}>${f.name}</td>
                <td class="muted num">${formatBytes(f.size)}</td>
              </tr>`,
            )}
          </table>
          ${files.saved_release != null
            ? html`<p class="muted" data-id="saved">
                Earlier cuts are saved for ${files.files.length === 1 ? 'this file' : 'these files'} (Discogs release
                ${files.saved_release}); you'll pick up where you left off.
              </p>`
            : nothing}`
      : html`<div class="drop ${s.dragOver ? 'over' : ''}" data-id="drop">Drop recordings here</div>`}
    <div class="buttons">
      ${files
        ? html`<button class="primary" data-id="continue" @click=${() => run({ kind: 'continue' })}>
            Continue ${k('⏎')}
          </button>`
        : nothing}
      <button data-id="open" @click=${() => run({ kind: 'open_files' })}>
        ${files ? 'Open others…' : 'Open recordings…'} ${k('Ctrl+O')}
      </button>
      <button data-id="record" @click=${() => run({ kind: 'record' })}>Record a record… ${k('Ctrl+R')}</button>
      ${files
        ? html`<button data-id="clear" @click=${() => run({ kind: 'clear_files' })}>Clear ${k('Del')}</button>`
        : nothing}
      <span class="spacer"></span>
      <button data-id="settings" @click=${() => run({ kind: 'settings' })}>Settings ${k('Ctrl+,')}</button>
    </div>
    ${s.info?.notice ? html`<p class="fineprint" data-id="notice">${s.info.notice}</p>` : nothing}
  </div>`;
}
