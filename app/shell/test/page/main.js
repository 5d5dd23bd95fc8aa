// Drives the window checks through the real bridge: its own small accessor stands in for the
// page's, then it reports what it saw to the check program.
const handler = window.webkit.messageHandlers.platterhand;
const channels = new Map();
let nextChannel = 1;
window.__platterhand = {
  deliver(batch) {
    for (const [id, message] of batch) channels.get(id)?.(message);
  },
};

async function call(cmd, args = {}) {
  const e = await handler.postMessage({ cmd, args });
  if (!e.ok) throw e.error;
  if ('bytes' in e) {
    const s = atob(e.bytes);
    const b = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i);
    return b.buffer;
  }
  return e.value;
}

function channel(onMessage) {
  const id = nextChannel++;
  channels.set(id, onMessage);
  return id;
}

const results = [];
function check(name, ok, detail = '') {
  results.push({ name, ok: !!ok, detail: String(detail) });
}
async function rejection(promise) {
  try {
    await promise;
    return { rejected: false };
  } catch (e) {
    return { rejected: true, reason: e };
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function bridge() {
  check('inline script refused by the policy', window.inlineRan === undefined);

  const sent = { a: [1, 'héllo ♫', null, { b: 2.5 }], n: 9007199254740991 };
  const echoed = await call('echo', sent);
  // WebKit's reply does not keep the order of an object's keys; the values must be exact.
  const canon = (v) => JSON.stringify(v, (k, x) => (x && typeof x === 'object' && !Array.isArray(x)
    ? Object.fromEntries(Object.keys(x).sort().map((key) => [key, x[key]])) : x));
  check('json answer', canon(echoed) === canon(sent), JSON.stringify(echoed));

  const text = 'could not read "B side.wav": No such file or directory (os error 2)';
  const r = await rejection(call('fail', { text }));
  check('error text', r.rejected && typeof r.reason === 'string' && r.reason === text, r.reason);

  const bytes = await call('bytes', { n: 1024 });
  let same = bytes instanceof ArrayBuffer && bytes.byteLength === 1024;
  if (same) {
    const v = new Uint8Array(bytes);
    for (let i = 0; i < v.length; i++) same = same && v[i] === (i * 7) % 256;
  }
  check('bytes arrive as an ArrayBuffer', same, bytes && bytes.byteLength);

  const got = [];
  const total = 2500;
  const id = channel((m) => got.push(m.i));
  const answer = await call('progress', { progress: id, n: total });
  let inOrder = got.length === total;
  for (let i = 0; inOrder && i < total; i++) inOrder = got[i] === i;
  check('progress in order before the answer', inOrder && answer === total,
        `${got.length} messages, answer ${answer}`);

  const nope = await fetch('app://localhost/nope');
  check('unknown file not found', nope.status === 404, nope.status);
  const lic = await fetch('app://localhost/licenses.txt');
  check('licence text served', lic.status === 200 && (await lic.text()).length > 0, lic.status);
  const csp = lic.headers.get('content-security-policy') || '';
  check('policy header', csp.startsWith("default-src 'self'"), csp);

  for (const url of ['file:///etc/passwd', 'https://', 'javascript:alert(1)', 'http://example.com/']) {
    const o = await rejection(call('shell_open_url', { url }));
    check(`refused to open ${url}`,
          o.rejected && o.reason === 'only https addresses with a host can be opened', o.reason);
  }
  const z = await rejection(call('shell_set_zoom', { factor: 1e9 }));
  check('absurd zoom refused', z.rejected, z.reason);

  const dialog = call('shell_open_dialog');
  const seen = await call('cancel_dialog');
  const chosen = await dialog;
  check('open dialog', chosen === null && seen.title === 'Open recordings' &&
        seen.filter === 'Recordings' && seen.multiple === true, JSON.stringify(seen));

  window.open('https://example.com/');
  location.href = 'https://example.com/';
  await sleep(500);
  check('navigation refused', location.href === 'app://localhost/index.html', location.href);
}

async function zoomSet() {
  await call('shell_set_zoom', { factor: 1.25 });
  localStorage.setItem('platterhand.zoom', '1.25');
  check('zoom stored', localStorage.getItem('platterhand.zoom') === '1.25');
  // WebKit writes local storage to disk a moment later, from its network process; the check
  // ends the program when this reports, which on a busy machine came before the write.
  await sleep(2000);
}

async function zoomCheck() {
  const stored = Number(localStorage.getItem('platterhand.zoom'));
  check('zoom kept across a restart', stored === 1.25, stored);
  await call('shell_set_zoom', { factor: stored });
}

async function drop() {
  // As the page does: the DOM must not handle the drop itself.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  const got = [];
  let resolve;
  const dropped = new Promise((r) => { resolve = r; });
  const id = channel((m) => {
    got.push(m);
    if (m.drop) resolve(m.drop);
  });
  await call('shell_watch_drop', { channel: id });
  await call('drag');
  const paths = await Promise.race([dropped, sleep(20000).then(() => null)]);
  check('dropped paths', JSON.stringify(paths) === '["/tmp/platterhand check/side a.wav"]',
        JSON.stringify(got));
  const firstOver = got.findIndex((m) => m.over === true);
  const lastOver = got.findLastIndex((m) => 'over' in m);
  check('over while dragging, cleared by the drop',
        firstOver >= 0 && got[lastOver].over === false, JSON.stringify(got));
  await sleep(300);
}

const latin1Refusal = "'caf\ufffd.wav' can't be opened: its name is not valid UTF-8. Rename the file and open it again.";

// Watches drops as the page does; resolves with the first {drop} or {refused} message.
async function watchDrop(seconds) {
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  const got = [];
  let resolve;
  const settled = new Promise((r) => { resolve = r; });
  const id = channel((m) => {
    got.push(m);
    if (m.drop || m.refused) resolve(m);
  });
  await call('shell_watch_drop', { channel: id });
  return { got, first: Promise.race([settled, sleep(seconds * 1000).then(() => null)]) };
}

async function dropLatin1() {
  const { got, first } = await watchDrop(20);
  await call('drag');
  const m = await first;
  check('a Latin-1 name dropped is refused at once, named as shown',
        m && m.refused === latin1Refusal && !got.some((x) => x.drop), JSON.stringify(got));
  await sleep(300);
}

async function dialogLatin1() {
  const dialog = rejection(call('shell_open_dialog'));
  const found = await call('choose_latin1');
  check('the dialog was found', found === true, found);
  const r = await dialog;
  check('a Latin-1 name chosen in the dialog is refused at once, named as shown',
        r.rejected && r.reason === latin1Refusal, JSON.stringify(r));
}

// Files of later starts arrive as drops: first those of a start with "side a.wav" (relative to
// its folder), then those of a start with a Latin-1 name.
async function secondStart() {
  const folder = await call('folder');
  const { got, first } = await watchDrop(40);
  const m = await first;
  check('the files of a second start arrive made absolute',
        m && JSON.stringify(m.drop) === JSON.stringify([`${folder}/recordings/side a.wav`]), JSON.stringify(got));
  const more = await Promise.race([
    new Promise((r) => {
      const poll = () => (got.some((x) => x.refused) ? r(got.find((x) => x.refused)) : setTimeout(poll, 50));
      poll();
    }),
    sleep(40000).then(() => null),
  ]);
  check('a Latin-1 name on the command line of a later start is refused',
        more && more.refused === latin1Refusal, JSON.stringify(got));
}

async function main() {
  const mode = await call('mode');
  const run = {
    bridge,
    drop,
    'drop-latin1': dropLatin1,
    'dialog-latin1': dialogLatin1,
    'second-start': secondStart,
    'zoom-set': zoomSet,
    'zoom-check': zoomCheck,
  }[mode];
  if (!run) check('known mode', false, mode);
  else await run();
}

main()
  .catch((e) => check('page script', false, e && e.stack ? e.stack : e))
  .finally(() => call('report', { results }));
