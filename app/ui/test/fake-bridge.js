// The window's side of the page bridge, for the page tests: answers the 27 commands and the native
// extras on the WebKit wire with envelopes, checks every argument strictly, logs every call, and
// lets a test script answers, delays, failures, progress steps and a recording timeline.
// Runs in the page before its script (addInitScript); window.__fixtures holds the golden records.
(() => {
  const fx = window.__fixtures;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fake = {
    calls: [],
    violations: [],
    answers: {},
    errors: {},
    delays: {},
    gates: {},
    steps: {},
    stepPause: 0,
    statusTimeline: null,
    handlers: {},
    waveform: null,
    dialog: ['/music/a.wav'],
    zoomFails: false,
  };
  window.__fake = fake;
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push(`CSP: ${e.violatedDirective} ${e.blockedURI}`);
  });

  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const isUint = (v) => Number.isInteger(v) && v >= 0;
  const isBool = (v) => typeof v === 'boolean';
  const isStr = (v) => typeof v === 'string';
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

  function exact(args, spec) {
    if (!isObj(args)) return 'arguments are not an object';
    for (const k of Object.keys(args)) if (!(k in spec)) return `unexpected argument ${k}`;
    for (const [k, check] of Object.entries(spec)) {
      if (!(k in args)) return `missing argument ${k}`;
      const why = check(args[k]);
      if (why) return `${k}: ${why}`;
    }
    return null;
  }
  const t = (pred, what) => (v) => (pred(v) ? null : `not ${what}: ${JSON.stringify(v)}`);
  const channel = t((v) => isUint(v) && v > 0, 'a channel');
  const settingsKeys = [
    'discogs_token', 'token_set', 'token_hint', 'token_from_env', 'clear_token', 'output_dir', 'output_template',
    'format', 'normalize', 'true_peak', 'to_24_bit', 'cache_ttl_hours', 'snap_window_secs', 'min_confidence',
    'cut_lead_secs', 'input_device', 'record_rate', 'record_bits', 'record_dir', 'defaults',
  ];
  function settingsCheck(v) {
    if (!isObj(v)) return 'not an object';
    for (const k of settingsKeys) if (!(k in v)) return `missing ${k}`;
    for (const k of ['token_set', 'token_from_env', 'clear_token']) if (!isBool(v[k])) return `${k} not a boolean`;
    for (const k of settingsKeys.slice(5, 19)) if (!isStr(v[k])) return `${k} not a string`;
    if (!isStr(v.discogs_token)) return 'discogs_token not a string';
    return null;
  }
  const actionKeys = {
    next_side: {}, prev_side: {}, prev: {}, next: {}, nudge: { ms: Number.isInteger }, snap_prev_gap: {},
    snap_next_gap: {}, add: {}, delete: {}, undo: {}, zoom_in: {}, zoom_out: {}, scroll: { by: isNum },
    play: { before: isNum, after: isNum }, stop: {}, map: {}, accept: {}, quit: {}, yes: {}, dismiss: {},
  };
  function actionCheck(a) {
    if (!isObj(a) || !(a.kind in actionKeys)) return `unknown action ${JSON.stringify(a)}`;
    const keys = actionKeys[a.kind];
    for (const k of Object.keys(a)) if (k !== 'kind' && !(k in keys)) return `unexpected key ${k}`;
    for (const [k, pred] of Object.entries(keys)) if (!pred(a[k])) return `${k} is ${JSON.stringify(a[k])}`;
    return null;
  }
  function optionsCheck(o) {
    if (!isObj(o)) return 'not an object';
    const want = ['flac', 'normalize', 'true_peak', 'to_24_bit', 'out_dir', 'overwrite'];
    if (Object.keys(o).join() !== want.join()) return `keys ${Object.keys(o).join()}`;
    for (const k of ['flac', 'normalize', 'true_peak', 'to_24_bit', 'overwrite']) if (!isBool(o[k])) return `${k} not boolean`;
    if (!isStr(o.out_dir)) return 'out_dir not a string';
    return null;
  }
  const u32 = t((v) => isUint(v) && v <= 0xffffffff, 'an unsigned 32-bit number');

  const commands = {
    app_info: {}, get_settings: {}, save_settings: { settings: settingsCheck },
    validate_template: { text: t(isStr, 'a string') }, cancel: {},
    set_files: { paths: t((v) => Array.isArray(v) && v.every(isStr), 'a list of strings') },
    load_recordings: { progress: channel },
    find_release: {
      source: (v) =>
        isObj(v) && ['search', 'barcode', 'catno', 'release', 'guess'].includes(v.kind) && isStr(v.text) &&
        Object.keys(v).length === 2 ? null : `bad source ${JSON.stringify(v)}`,
      progress: channel,
    },
    pick_candidate: { id: t(isUint, 'a release id'), progress: channel },
    analyze: { fresh: t(isBool, 'a boolean') }, review_state: {}, review_apply: { action: actionCheck },
    review_waveform: { columns: u32 }, review_playhead: {}, review_close: {}, write_defaults: {},
    write_tracks: { options: optionsCheck, progress: channel }, input_devices: {}, record_ready: {},
    record_start: {}, record_status: {}, record_waveform: { columns: u32 }, record_keep: {},
    record_hold: { held: t(isBool, 'a boolean') }, record_stop: {}, record_discard: {}, record_close: {},
    shell_open_dialog: {},
    shell_open_url: { url: t((v) => isStr(v) && v.startsWith('https://'), 'an https address') },
    shell_set_zoom: { factor: t(isNum, 'a number') },
    shell_watch_drop: { channel },
  };

  function waveformBytes(n) {
    const buf = new ArrayBuffer(4 + 9 * n);
    const dv = new DataView(buf);
    dv.setUint32(0, n, true);
    const w = fake.waveform || {};
    for (let k = 0; k < n; k++) {
      const h = w.high ?? 0.5;
      dv.setFloat32(4 + 8 * k, -h, true);
      dv.setFloat32(8 + 8 * k, h, true);
      let flag = 0;
      for (const [from, to, bits] of w.flags || []) if (k / n >= from && k / n < to) flag |= bits;
      dv.setUint8(4 + 8 * n + k, flag);
    }
    const bytes = new Uint8Array(buf);
    let s = '';
    for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }

  const defaults = {
    app_info: () => fx.app_info,
    get_settings: () => fx.settings,
    save_settings: (a) => ({ ...a.settings, discogs_token: '', clear_token: false }),
    validate_template: () => [],
    cancel: () => null,
    set_files: (a) => (a.paths.length ? fx.files_info : { files: [], saved_release: null, guesses: [] }),
    load_recordings: () => fx.file_infos,
    find_release: () => fx.found_candidates,
    pick_candidate: () => ({ ...fx.found_release, from: 'your pick' }),
    analyze: () => fx.analyze,
    review_state: () => fx.analyze.review,
    review_apply: () => fake.view || fx.analyze.review,
    review_playhead: () => null,
    review_close: () => null,
    write_defaults: () => fx.write_defaults,
    write_tracks: () => fx.summary,
    input_devices: () => fx.input_devices,
    record_ready: () => fx.ready,
    record_start: () => null,
    record_status: () => {
      const tl = fake.statusTimeline;
      if (tl && tl.length) return tl.length > 1 ? tl.shift() : tl[0];
      return fx.status_idle;
    },
    record_keep: () => null,
    record_hold: () => null,
    record_stop: () => ({ files: [{ path: '/music/Artist - Title.wav', name: 'Artist - Title.wav', size: 100000044 }], saved_release: null, guesses: [] }),
    record_discard: () => null,
    record_close: () => null,
    shell_open_dialog: () => fake.dialog,
    shell_open_url: () => null,
    shell_watch_drop: (a) => {
      fake.dropChannel = a.channel;
      return null;
    },
    shell_set_zoom: () => {
      if (fake.zoomFails) throw 'zoom is not available';
      return null;
    },
  };

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  fake.open = (cmd) => {
    const g = fake.gates[cmd];
    if (g) {
      delete fake.gates[cmd];
      g.waiters.forEach((w) => w());
    }
  };
  fake.gate = (cmd) => {
    fake.gates[cmd] = { waiters: [] };
  };
  fake.over = (flag) => window.__platterhand.deliver([[fake.dropChannel, { over: flag }]]);
  fake.drop = (paths) =>
    window.__platterhand.deliver([
      [fake.dropChannel, { over: false }],
      [fake.dropChannel, { drop: paths }],
    ]);
  fake.refuse = (text) =>
    window.__platterhand.deliver([
      [fake.dropChannel, { over: false }],
      [fake.dropChannel, { refused: text }],
    ]);
  fake.count = (cmd) => fake.calls.filter((c) => c.cmd === cmd).length;
  fake.last = (cmd) => [...fake.calls].reverse().find((c) => c.cmd === cmd);

  async function answer(cmd, args) {
    const spec = commands[cmd];
    if (!spec) {
      fake.violations.push(`unknown command ${cmd}`);
      return { ok: false, error: `unknown command ${cmd}` };
    }
    const why = exact(args, spec);
    if (why) {
      fake.violations.push(`${cmd}: ${why}`);
      return { ok: false, error: `invalid args for ${cmd}: ${why}` };
    }
    for (const step of fake.steps[cmd] || []) {
      window.__platterhand.deliver([[args.progress, step]]);
      if (fake.stepPause) await sleep(fake.stepPause);
    }
    const gate = fake.gates[cmd];
    if (gate) await new Promise((r) => gate.waiters.push(r));
    if (fake.delays[cmd]) await sleep(fake.delays[cmd]);
    if (cmd in fake.errors) {
      const e = fake.errors[cmd];
      if (!Array.isArray(e) || e.length) return { ok: false, error: Array.isArray(e) ? e.shift() : e };
    }
    if (cmd === 'review_waveform' || cmd === 'record_waveform')
      return { ok: true, bytes: waveformBytes(Math.min(8192, Math.max(1, args.columns))) };
    try {
      const h = fake.handlers[cmd] || defaults[cmd];
      const value = cmd in fake.answers ? fake.answers[cmd] : await h(args);
      return { ok: true, value: clone(value) ?? null };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  }

  window.webkit = {
    messageHandlers: {
      platterhand: {
        postMessage(message) {
          const { cmd, args } = JSON.parse(JSON.stringify(message));
          fake.calls.push({ cmd, args, at: performance.now() });
          return answer(cmd, args);
        },
      },
    },
  };
})();
