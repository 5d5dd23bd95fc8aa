// The write screen: format and loudness options, writing with progress, and the summary.
import { html, nothing } from 'lit-html';
import { api } from '../bridge.js';
import { state, setState, setStatus, errorStatus } from '../state.js';
import { plural } from '../format.js';
import { onStep, showLoading } from '../frame.js';

export const initialOptions = () => ({
  flac: true,
  normalize: false,
  true_peak: false,
  to_24_bit: false,
  out_dir: '',
  overwrite: false,
});

export async function showWrite() {
  const w = state.write || {};
  const options = { ...(w.options || initialOptions()) };
  const formatChosen = Boolean(w.formatChosen);
  const loudnessChosen = Boolean(w.loudnessChosen);
  setState({
    screen: 'write',
    write: { options, defaults: null, summary: null, formatChosen, loudnessChosen },
    status: null,
  });
  try {
    const defaults = await api.writeDefaults();
    const now = state.write;
    const next = { ...now.options };
    if (!now.formatChosen) next.flac = defaults.flac ?? true;
    if (!now.loudnessChosen) {
      next.normalize = defaults.normalize ?? false;
      next.true_peak = defaults.true_peak ?? false;
      next.to_24_bit = defaults.to_24_bit ?? false;
    }
    setState({ write: { ...now, options: next, defaults } });
  } catch (e) {
    errorStatus(e);
  }
}

export function chooseFormat(flac) {
  const w = state.write;
  setState({ write: { ...w, options: { ...w.options, flac }, formatChosen: true } });
}

export function editWriteOption(e) {
  const el = e.target;
  const w = state.write;
  const value = el.type === 'checkbox' ? el.checked : el.value;
  const loudness = ['normalize', 'true_peak', 'to_24_bit'].includes(el.name);
  setState({
    write: { ...w, options: { ...w.options, [el.name]: value }, loudnessChosen: w.loudnessChosen || loudness },
  });
}

export async function writeTracks() {
  const options = { ...(state.write?.options || initialOptions()) };
  showLoading('Writing the tracks');
  try {
    const summary = await api.writeTracks(options, onStep);
    setState({
      screen: 'write',
      progress: null,
      review: null,
      attribution: summary.attribution,
      write: { ...state.write, summary },
    });
    if (summary.need_review && summary.need_review.length)
      setStatus(`${summary.need_review.length} track(s) need review (marked !).`);
  } catch (e) {
    setState({ screen: 'write', progress: null });
    errorStatus(e);
  }
}

export function startOver() {
  const w = state.write || {};
  setState({
    screen: 'files',
    files: null,
    recordings: null,
    release: null,
    review: null,
    attribution: '',
    status: null,
    write: { options: w.options || initialOptions(), defaults: null, summary: null, formatChosen: false, loudnessChosen: false },
  });
}

function options(s, run) {
  const w = s.write;
  const o = w.options;
  const d = w.defaults;
  const submit = (e) => {
    e.preventDefault();
    run({ kind: 'write_tracks' });
  };
  const check = (name, label, disabled) => html`<label class=${disabled ? 'check muted' : 'check'}
    ><input type="checkbox" name=${name} .checked=${Boolean(o[name])} ?disabled=${disabled} @change=${editWriteOption} />
    ${label}</label
  >`;
  return html`<form class="form" data-id="write-options" @submit=${submit}>
    <p class="title span">${d ? `Write ${d.tracks} track${plural(d.tracks)}` : 'Write the tracks'}</p>
    <span class="label">format</span>
    <div>
      <label class="check"
        ><input type="radio" name="format" value="flac" .checked=${o.flac} @change=${() => chooseFormat(true)} />
        FLAC</label
      >
      <label class="check"
        ><input type="radio" name="format" value="wav" .checked=${!o.flac} @change=${() => chooseFormat(false)} />
        WAV</label
      >
    </div>
    <span class="label">loudness</span>
    <div class="checks">
      ${check('normalize', 'normalize the album to −1 dBFS', false)}
      ${check('true_peak', 'measure the true peak between samples', !o.normalize)}
      ${check('to_24_bit', 'write 16-bit sources as 24-bit when a gain is applied', !o.normalize)}
    </div>
    <label for="out_dir">write to</label>
    <div>
      <input
        id="out_dir"
        name="out_dir"
        type="text"
        autocomplete="off"
        spellcheck="false"
        .value=${o.out_dir}
        placeholder=${d?.out_dir ?? ''}
        @input=${editWriteOption}
      />
      <div class="hint">then ${d?.template ?? ''}</div>
    </div>
    <span class="label">existing files</span>
    <div>${check('overwrite', 'overwrite them', false)}</div>
    <span></span>
    <div class="buttons">
      <button class="primary" type="submit" data-id="write">Write <kbd>⏎</kbd></button>
      <span class="muted">Esc goes back to the review</span>
    </div>
  </form>`;
}

// The files written, under their folders in the order the folders first come (a template may
// spread an album over several): a long album folder is read once, wrapped, and each file by its
// own whole name, so no two lines look alike and a flagged track's "!" is never cut off.
function byFolder(sum) {
  const groups = [];
  const seen = new Map();
  const add = (path, flagged) => {
    const cut = path.lastIndexOf('/');
    const folder = path.slice(0, cut + 1);
    let g = seen.get(folder);
    if (!g) {
      g = { folder, files: [] };
      seen.set(folder, g);
      groups.push(g);
    }
    g.files.push({ path, name: path.slice(cut + 1), flagged });
  };
  for (const t of sum.tracks) add(t.path, t.flagged);
  for (const c of sum.covers) add(c, false);
  return groups;
}

function done(s) {
  const sum = s.write.summary;
  const n = sum.tracks.length;
  return html`
    <p class="title" data-id="summary-line">${sum.release_line}</p>
    <p>Wrote ${n} track${plural(n)}:</p>
    <div class="written" data-id="written">
      ${byFolder(sum).map(
        (g) => html`${g.folder ? html`<p class="folder" data-id="written-folder">${`  ${g.folder}`}</p>` : nothing}
          <ul class="plain wrap">
            ${g.files.map(
              (f) => html`<li class=${f.flagged ? 'bad' : ''} title=${f.path}>${`    ${f.name}${f.flagged ? ' !' : ''}`}</li>`,
            )}
          </ul>`,
      )}
    </div>
    <p data-id="format">Format: ${sum.formats.join('; ')}</p>
    ${sum.normalized ? html`<p data-id="normalized">${sum.normalized}</p>` : nothing}
    ${sum.dither ? html`<p data-id="dither">${sum.dither}</p>` : nothing}
    ${sum.cover ? html`<p data-id="cover">${sum.cover}</p>` : nothing}
    ${sum.warnings.length
      ? html`<p class="bad">Warnings</p>
          <ul class="plain wrap" data-id="warnings">
            ${sum.warnings.map((w) => html`<li>${`  - ${w}`}</li>`)}
          </ul>`
      : nothing}
    ${sum.need_review.length
      ? html`<p class="bad" data-id="need-review">${sum.need_review.length} track(s) need review (cuts marked !):</p>
          <ul class="plain bad">
            ${sum.need_review.map((t) => html`<li>${`  ${t}`}</li>`)}
          </ul>`
      : nothing}
    <p class="muted">⏎ starts over with other recordings</p>
  `;
}

export function writeScreen(s, run) {
  if (!s.write) return html`<p class="muted">Nothing to write yet.</p>`;
  return s.write.summary ? done(s) : options(s, run);
}
