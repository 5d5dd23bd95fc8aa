// The release screen: how to find the release, the candidates, and the release found.
import { html, nothing } from 'lit-html';
import { api } from '../bridge.js';
import { state, setState, patchState, setStatus, errorStatus } from '../state.js';
import { fixed, formatDuration, plural } from '../format.js';
import { onStep, showLoading, linkify, listedCell } from '../frame.js';
import { analyze } from './review.js';
import { getReady } from './record.js';

export const sourceKinds = [
  ['release', 'Release ID or URL'],
  ['search', 'Search (Artist - Title, or any words)'],
  ['barcode', 'Barcode'],
  ['catno', 'Catalog number'],
  ['guess', 'Guess from the file and folder names'],
];

export function initialRelease(files) {
  let source = { kind: 'search', text: '' };
  if (files && files.saved_release != null) source = { kind: 'release', text: String(files.saved_release) };
  else if (files && files.guesses && files.guesses.length) source = { kind: 'search', text: files.guesses[0].text };
  return { stage: 'source', source, candidates: null, cursor: 0, found: null, from: null, auto: null };
}

export function editSource(e) {
  const el = e.target;
  patchState('release', { source: { ...state.release.source, [el.name]: el.value } });
}

export async function findRelease() {
  if (!state.release) return;
  showLoading('Finding the release');
  try {
    showFound(await api.findRelease(state.release.source, onStep));
  } catch (e) {
    setState({ screen: 'release', progress: null });
    errorStatus(e);
  }
}

export function showFound(answer) {
  if (answer && answer.release) {
    patchState('release', { stage: 'found', found: answer.release, from: answer.from, candidates: null });
    setState({ screen: 'release', progress: null, attribution: answer.release.attribution });
    const note = [answer.from ? `Using ${answer.from}.` : null, answer.durations_note || null].filter(Boolean);
    setStatus(note.join(' '));
  } else {
    const auto = answer?.auto ?? null;
    patchState('release', { stage: 'candidates', candidates: answer?.candidates || [], cursor: auto ?? 0, auto });
    setState({ screen: 'release', progress: null, attribution: answer?.attribution ?? '' });
    setStatus(auto != null ? 'The best match is selected.' : null);
  }
}

export function moveCursor({ delta, to }) {
  const rows = state.release?.candidates;
  if (!rows || !rows.length) return;
  let at = state.release.cursor || 0;
  if (to !== undefined) at = to < 0 ? rows.length + to : to;
  else if (delta !== undefined) at += delta;
  patchState('release', { cursor: Math.min(rows.length - 1, Math.max(0, at)) });
}

export async function pickCandidate() {
  const row = state.release?.candidates?.[state.release.cursor];
  if (!row) return;
  showLoading(`Fetching Discogs ${row.id}`);
  try {
    showFound(await api.pickCandidate(row.id, onStep));
  } catch (e) {
    setState({ screen: 'release', progress: null });
    errorStatus(e);
  }
}

function clickCandidate(e) {
  const index = Number(e.currentTarget.dataset.index);
  patchState('release', { cursor: index });
  pickCandidate();
}

export function useRelease() {
  if (state.release?.forRecording) return getReady();
  return analyze();
}

export function matchText(match) {
  if (!match) return '';
  switch (match.kind) {
    case 'scored':
      return `±${fixed(match.secs_per_side, 1)} s/side`;
    case 'no_durations':
      return 'no durations';
    case 'side_count':
      return `${match.sides} side${plural(match.sides)} for ${match.files} file${plural(match.files)}`;
    case 'not_compared':
      return 'not compared';
    default:
      return '';
  }
}

export function candidateDetails(row) {
  return [row.title.replace(' - ', ' – '), row.year, row.country, row.label, row.format]
    .filter((x) => x !== null && x !== undefined && x !== '')
    .join(' · ');
}

function sourceForm(s, run) {
  const r = s.release;
  const kinds = sourceKinds.filter(([kind]) => !(r.forRecording && kind === 'guess'));
  const kindLabel = (sourceKinds.find(([kind]) => kind === r.source.kind) || sourceKinds[1])[1];
  const guesses = s.files?.guesses || [];
  const submit = (e) => {
    e.preventDefault();
    run({ kind: 'find_release' });
  };
  return html`
    <p class="title">${r.forRecording ? 'Which record are you recording?' : 'Which release is this?'}</p>
    <form class="form source-form" data-id="source" @submit=${submit}>
      <label for="kind">find by</label>
      <select id="kind" name="kind" @change=${editSource} @input=${editSource}>
        ${kinds.map(([kind, label]) => html`<option value=${kind} ?selected=${kind === r.source.kind}>${label}</option>`)}
      </select>
      ${r.source.kind === 'guess'
        ? html`<span></span
            ><span class="hint" data-id="guess"
              >${guesses.length
                ? html`Will search
                  ${guesses.map((g) => html`<span class="em">“${g.text}”</span> (${g.from}) `)}`
                : 'Nothing in the names to search for.'}</span
            >`
        : html`<label for="text">${kindLabel}</label>
            <input
              id="text"
              name="text"
              type="text"
              autocomplete="off"
              spellcheck="false"
              autofocus
              .value=${r.source.text}
              @input=${editSource}
            />`}
      <span></span>
      <div><button class="primary" data-id="find" type="submit">Find <kbd>⏎</kbd></button></div>
    </form>
    ${s.recordings && !r.forRecording
      ? html`<p class="muted lines" data-id="recordings">
          ${s.recordings.map(
            (f) =>
              html`<span
                >${f.name}: ${f.container} ${f.bits}-bit / ${fixed(f.sample_rate / 1000, 1)} kHz
                ${f.channels === 1 ? 'mono' : 'stereo'}, ${formatDuration(f.secs)}</span
              >`,
          )}
        </p>`
      : nothing}
  `;
}

function candidates(s) {
  const r = s.release;
  const rows = r.candidates || [];
  const texts = rows.map((row) => matchText(row.match));
  const width = Math.max(0, ...texts.map((t) => t.length));
  const current = rows[r.cursor];
  return html`
    <p class="title">${rows.length} releases match · best match first</p>
    <ul class="rows" data-id="candidates">
      ${rows.map(
        (row, i) =>
          html`<li class=${i === r.cursor ? 'cursor' : ''} data-index=${i} @click=${clickCandidate}>${`${
            i === r.cursor ? '>' : ' '
          } ${texts[i].padEnd(width)}  ${candidateDetails(row)}`}</li>`,
      )}
    </ul>
    ${current ? html`<p class="muted" data-id="candidate-url">${linkify(current.url)}</p>` : nothing}
  `;
}

function found(s) {
  const r = s.release;
  const rel = r.found;
  const fileCount = s.files?.files?.length ?? 0;
  return html`
    <p class="title" data-id="release-line">${rel.line}</p>
    <p class="muted">${rel.formats.join(' · ')}${rel.has_cover ? '' : ' · no cover image on Discogs'}</p>
    <table class="tracks" data-id="tracks">
      <thead>
        <tr><th>Pos</th><th>Title</th><th class="num">Listed</th><th></th></tr>
      </thead>
      <tbody>
        ${rel.tracks.map(
          (t) => html`<tr>
            <td>${t.position}</td>
            <td class="title-cell" title=${t.title}>${t.artist ? `${t.artist} – ` : ''}${t.title}</td>
            ${listedCell(t.duration_secs, t.duration_estimated, '–')}
            <td class="muted source">${t.source === 'musicbrainz' ? 'MB' : ''}</td>
          </tr>`,
        )}
      </tbody>
    </table>
    <p class="muted lines" data-id="sides">
      ${rel.sides.map(
        (side) =>
          html`<span
            >Side ${side.name}: ${side.tracks} track${plural(side.tracks)}${side.expected_secs != null
              ? `, ${formatDuration(side.expected_secs)}`
              : ''}</span
          >`,
      )}
    </p>
    <p class="muted" data-id="found-hint">
      ${r.forRecording
        ? '⏎ gets ready to record it · Esc searches again'
        : `⏎ analyzes the ${fileCount} recording${plural(fileCount)} against it · Esc searches again`}
    </p>
  `;
}

export function releaseScreen(s, run) {
  const r = s.release;
  if (!r) return html`<p class="muted">Open some recordings first (Ctrl+O).</p>`;
  if (r.stage === 'candidates') return candidates(s);
  if (r.stage === 'found' && r.found) return found(s);
  return sourceForm(s, run);
}
