// The settings screen: the form of the settings bridge.
import { html, nothing } from 'lit-html';
import { api } from '../bridge.js';
import { state, setState, setStatus, errorStatus, showScreen, isRecording } from '../state.js';
import { formatRate } from '../format.js';

/** A token from the environment is a token too: the catalogue is reachable without one saved. */
export const tokenSetOf = (settings) => Boolean(settings.token_set || settings.token_from_env);

export async function showSettings() {
  if (isRecording()) {
    setStatus('Stop the recording first (⏎).', 'error');
    return;
  }
  if (state.screen === 'record' && state.record) {
    try {
      await api.recordClose();
    } catch {
      // closing never fails; a missing device is already closed
    }
  }
  showScreen('settings');
  const [settings, devices] = await Promise.allSettled([api.getSettings(), api.inputDevices()]);
  const list = devices.status === 'fulfilled' && Array.isArray(devices.value) ? devices.value : [];
  if (settings.status === 'fulfilled') {
    setState({ settings: { draft: settings.value, devices: list }, tokenSet: tokenSetOf(settings.value) });
  } else {
    if (state.settings) setState({ settings: { ...state.settings, devices: list } });
    errorStatus(settings.reason);
  }
}

export function editSetting(e) {
  const el = e.target;
  if (!state.settings?.draft || !el.name) return;
  let value;
  if (el.type === 'checkbox' && el.dataset.switch !== undefined) value = el.checked ? 'on' : 'off';
  else if (el.type === 'checkbox') value = el.checked;
  else value = el.value;
  setState({ settings: { ...state.settings, draft: { ...state.settings.draft, [el.name]: value } } });
}

export async function saveSettings() {
  const draft = state.settings?.draft;
  if (!draft) return;
  try {
    const saved = await api.saveSettings(draft);
    setState({ settings: { ...state.settings, draft: saved }, tokenSet: tokenSetOf(saved) });
    setStatus('Saved.');
  } catch (e) {
    errorStatus(e);
  }
}

const firstLine = (name) => String(name ?? '').split('\n')[0];

function shownName(device) {
  let text = firstLine(device.name);
  if (device.direct === true) text += ' · bit-exact';
  else if (device.direct === false) text += ' · through the sound server';
  if (device.is_default) text += ' (system default)';
  return text;
}

function field(draft, defaults, name, label, hint) {
  const def = defaults?.[name] ?? '';
  return html`<label for=${name}>${label}</label>
    <div>
      <input
        id=${name}
        name=${name}
        type="text"
        autocomplete="off"
        spellcheck="false"
        .value=${draft[name] ?? ''}
        placeholder=${def}
        title=${hint}
        @input=${editSetting}
      />
      <div class="hint">${hint}${def ? ` · default ${def}` : ''}</div>
    </div>`;
}

function switchBox(draft, defaults, name, label, disabled) {
  const value = draft[name] || defaults?.[name] || '';
  return html`<label class=${disabled ? 'check muted' : 'check'}>
    <input
      type="checkbox"
      name=${name}
      data-switch
      .checked=${value === 'on'}
      ?disabled=${disabled}
      @change=${editSetting}
    />
    ${label}
  </label>`;
}

function option(value, label, selected) {
  return html`<option value=${value} ?selected=${selected}>${label}</option>`;
}

function recordingGroup(draft, defaults, devices) {
  const configured = (draft.input_device ?? '').trim();
  const defaultDevice = devices.find((d) => d.is_default);
  const chosen = configured
    ? devices.find((d) => d.id === draft.input_device || d.name === draft.input_device)
    : defaultDevice;
  const anyDirect = devices.some((d) => d.direct === true);
  const rates = chosen && chosen.rates && chosen.rates.length ? chosen.rates : defaults?.record_rates || [];
  const defaultRate = Number(defaults?.record_rate || 96000);
  const selectedValue = (name) => draft[name] ?? '';
  return html`<div class="group" data-id="recording-settings">
    <span class="group-title">Recording</span><span></span>
    <label for="input_device">input-device</label>
    <div>
      <select id="input_device" name="input_device" @change=${editSetting}>
        ${option(
          '',
          `the system default${defaultDevice ? `: ${firstLine(defaultDevice.name)}` : ''}`,
          selectedValue('input_device') === '',
        )}
        ${devices.map((d) => {
          const value = configured && d === chosen ? draft.input_device : d.id;
          return option(value, shownName(d), selectedValue('input_device') === value);
        })}
        ${configured && !chosen ? option(draft.input_device, `${draft.input_device} (not connected)`, true) : nothing}
      </select>
      <div class="hint">
        ${anyDirect
          ? "What to record from. A bit-exact device hands over the converter's samples untouched."
          : 'What to record from'}
      </div>
    </div>
    <label for="record_rate">record-rate</label>
    <div>
      <select id="record_rate" name="record_rate" @change=${editSetting}>
        ${option('', `${formatRate(defaultRate)} (default)`, selectedValue('record_rate') === '')}
        ${rates.map((r) => option(String(r), formatRate(r), selectedValue('record_rate') === String(r)))}
      </select>
      <div class="hint">${chosen ? `The rates ${firstLine(chosen.name)} takes` : 'Sample rate of recordings'}</div>
    </div>
    <label for="record_bits">record-bits</label>
    <div>
      <select id="record_bits" name="record_bits" @change=${editSetting}>
        ${option('', `${defaults?.record_bits || 24}-bit (default)`, selectedValue('record_bits') === '')}
        ${option('24', '24-bit', selectedValue('record_bits') === '24')}
        ${option('16', '16-bit (dithered from deeper samples)', selectedValue('record_bits') === '16')}
      </select>
      <div class="hint">24-bit keeps everything the converter gives</div>
    </div>
    <label for="record_dir">record-dir</label>
    <div>
      <input
        id="record_dir"
        name="record_dir"
        type="text"
        autocomplete="off"
        spellcheck="false"
        .value=${draft.record_dir ?? ''}
        placeholder=${defaults?.record_dir ?? ''}
        @input=${editSetting}
      />
      <div class="hint">Where recordings are saved${defaults?.record_dir ? ` · default ${defaults.record_dir}` : ''}</div>
    </div>
  </div>`;
}

export function settingsScreen(s, run) {
  const draft = s.settings?.draft;
  if (!draft) return html`<p class="muted">Loading settings…</p>`;
  const defaults = draft.defaults || {};
  const devices = s.settings.devices || [];
  const format = draft.format || defaults.format || 'flac';
  const normalizeOn = (draft.normalize || defaults.normalize || '') === 'on';
  const submit = (e) => {
    e.preventDefault();
    run({ kind: 'save_settings' });
  };
  return html`<form class="form grouped" data-id="settings" @submit=${submit}>
      <div class="group" data-id="general-settings">
        <span class="group-title">General</span><span></span>
        <label for="discogs_token">discogs-token</label>
        <div>
          <div class="inline">
            <input
              id="discogs_token"
              name="discogs_token"
              type="password"
              autocomplete="off"
              .value=${draft.discogs_token ?? ''}
              placeholder=${draft.token_set
                ? `set (${draft.token_hint}); type to replace`
                : 'make a personal token at https://www.discogs.com/settings/developers'}
              @input=${editSetting}
            />
            ${draft.token_set
              ? html`<label class="check"
                  ><input type="checkbox" name="clear_token" .checked=${Boolean(draft.clear_token)} @change=${editSetting} />
                  forget it</label
                >`
              : nothing}
          </div>
          ${draft.token_from_env
            ? html`<div class="hint" data-id="token-env">PLATTERHAND_DISCOGS_TOKEN is set and overrides this.</div>`
            : nothing}
        </div>
        ${field(draft, defaults, 'cache_ttl_hours', 'cache-ttl-hours', 'Hours to keep Discogs answers (at most 6)')}
        ${field(draft, defaults, 'snap_window_secs', 'snap-window-secs', 'How far a cut may snap to a gap')}
        ${field(draft, defaults, 'min_confidence', 'min-confidence', 'Cuts below this confidence are flagged')}
        ${field(draft, defaults, 'cut_lead_secs', 'cut-lead-secs', 'Seconds before the music each cut goes')}
      </div>
      <div class="group" data-id="write-settings">
        <span class="group-title">Write</span><span></span>
        ${field(draft, defaults, 'output_dir', 'output-dir', 'Where tracks are written')}
        ${field(draft, defaults, 'output_template', 'output-template', 'Path template under it')}
        <span class="label">format</span>
        <div>
          <label class="check"
            ><input type="radio" name="format" value="flac" .checked=${format === 'flac'} @change=${editSetting} />
            FLAC</label
          >
          <label class="check"
            ><input type="radio" name="format" value="wav" .checked=${format === 'wav'} @change=${editSetting} />
            WAV</label
          >
          <div class="hint">What tracks are written as · default ${defaults.format || 'flac'}</div>
        </div>
        <span class="label">loudness</span>
        <div class="checks">
          ${switchBox(draft, defaults, 'normalize', 'normalize the album to −1 dBFS', false)}
          ${switchBox(draft, defaults, 'true_peak', 'measure the true peak between samples', !normalizeOn)}
          ${switchBox(draft, defaults, 'to_24_bit', 'write 16-bit sources as 24-bit when a gain is applied', !normalizeOn)}
          <div class="hint">What the write screen starts with · default off</div>
        </div>
      </div>
      ${recordingGroup(draft, defaults, devices)}
      <span></span>
      <div class="buttons">
        <button class="primary" data-id="save" type="submit">Save</button>
        <span class="muted">⏎ saves · Esc goes back</span>
      </div>
    </form>
    ${s.info
      ? html`<p class="muted lines" data-id="paths">
          <span>Config file: ${s.info.config_file}</span><span>Cache: ${s.info.cache_dir}</span>
        </p>`
      : nothing}`;
}
