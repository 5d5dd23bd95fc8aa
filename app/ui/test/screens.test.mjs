// Screenshots of every screen at the window's default and minimum sizes, dark and light, with
// long names; nothing may stick out of the window or scroll sideways.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserPerFile, roads } from './harness.mjs';

const { browser } = browserPerFile();

// Long names and titles, as real collections have them.
function longNames() {
  const fx = window.__fixtures;
  const long = 'The Quite Extraordinarily Long Name Of A Side Recorded On A Tuesday Afternoon';
  fx.files_info.files[0].name = `${long} (side A).wav`;
  fx.files_info.files[0].path = `/music/${long}/${long} (side A).wav`;
  fx.analyze.review.sides[0].file_name = `${long}.wav`;
  fx.analyze.review.sides[0].tracks[1].title = `${long} – extended version with a second long subtitle`;
  fx.found_release.release.tracks[0].title = `${long} (Remastered 2009 from the original analogue tapes)`;
  fx.summary.tracks[1].path = `/music/${long}/1979 - ${long}/A2 ${long}.flac`;
  // what the recovery of an interrupted export kept and did, told by the summary
  const folder = `/music/${long}/1979 - ${long}`;
  fx.summary.warnings.push(
    `${folder}/A1 ${long}.flac changed after an interrupted export; the earlier file is kept as ${folder}/.A1 ${long}.flac.old.part`,
    `the interrupted export into ${folder} was rolled back`,
  );
  fx.status_recording.live.side.tracks[0].title = `${long} – live`;
  // warnings of a difficult album, too long for the status line
  fx.analyze.review.message = null;
  fx.analyze.warnings = [
    'found only 3 of 4 sides in the recording; the rest are missing',
    'side A: possible hidden or unlisted audio at 18:02–19:40',
    'side A: left out quiet sound at 19:41–20:05, probably run-out groove',
    'side B: recorded length 24:40 differs from the listed 22:28 by more than 5%',
    'side B: start moved past lead-in groove noise to 0:14; check it',
    'side B: 2 track(s) need review',
  ];
}

const sizes = [
  [1280, 800],
  [900, 600],
];

async function fits(p, name) {
  const problem = await p.fake(() => {
    const out = [];
    const root = document.documentElement;
    if (root.scrollWidth > innerWidth || root.scrollHeight > innerHeight) out.push('the page is larger than the window');
    const screen = document.querySelector('[data-id="screen"]');
    if (screen.scrollWidth > screen.clientWidth + 1) out.push('the screen scrolls sideways');
    const header = document.querySelector('.header');
    if (header.getBoundingClientRect().height > parseFloat(getComputedStyle(document.body).lineHeight) * 1.6)
      out.push('the header wraps');
    for (const el of document.querySelectorAll('.footer, .attribution, .header')) {
      const r = el.getBoundingClientRect();
      if (r.right > innerWidth + 1 || r.bottom > innerHeight + 1) out.push(`${el.className} sticks out`);
    }
    return out.join('; ');
  });
  assert.equal(problem, '', `${name}: ${problem}`);
  await p.shot(name);
}

for (const [width, height] of sizes) {
  for (const scheme of ['dark', 'light']) {
    test(`every screen at ${width}x${height}, ${scheme}`, async () => {
      let p = await browser().open({ width, height, scheme, setup: { fn: longNames } });
      try {
        await p.waitText('header', '0.4.0');
        await fits(p, 'files-empty');
        await roads.files(p);
        await fits(p, 'files');
        await p.fake(() => {
          window.__fake.steps.load_recordings = [
            { step: 'reading', file: 0, of: 2, name: 'a.wav', fraction: 0.5 },
            { step: 'reading', file: 1, of: 2, name: 'b.wav', fraction: 0.25 },
          ];
          window.__fake.gate('load_recordings');
        });
        await p.key('Enter');
        await p.page.waitForSelector('[data-id="progress"]');
        await fits(p, 'loading');
        await p.fake(() => window.__fake.open('load_recordings'));
        await p.page.waitForSelector('[data-id="source"]');
        await fits(p, 'release-source');
        await p.key('Enter');
        await p.page.waitForSelector('[data-id="candidates"]');
        await fits(p, 'release-candidates');
        await p.key('Enter');
        await p.page.waitForSelector('[data-id="release-line"]');
        await fits(p, 'release-found');
        await p.fake(() => {
          const v = window.__fixtures.analyze.review;
          window.__fake.handlers.review_apply = ({ action }) => ({
            ...v,
            mode: action.kind === 'map' ? 'mapping' : 'normal',
            mapping: action.kind === 'map' ? { cursor: 0, marked: null } : null,
            outcome: action.kind === 'accept' ? 'write' : 'continue',
          });
          window.__fake.waveform = { high: 0.6, flags: [[0, 0.05, 2], [0.3, 0.32, 1], [0.6, 0.62, 1], [0.9, 1.01, 2]] };
        });
        await p.key('Enter');
        await p.page.waitForSelector('[data-id="wave-canvas"]');
        await p.waitCall('review_waveform');
        await p.page.waitForTimeout(150);
        await fits(p, 'review');
        // the warnings do not fit on the status line: the key unfolds them above the footer
        await p.waitText('legend', 'Ctrl+E whole message');
        await p.key('Control+e');
        await p.page.waitForSelector('[data-id="status-full"]');
        const unfolded = await p.fake(() => {
          const r = document.querySelector('[data-id="status-full"]').getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, height: r.height, text: document.querySelector('[data-id="status-full"]').innerText };
        });
        assert.ok(unfolded.height <= height / 3 + 1 && unfolded.top >= 0, `unfolded ${JSON.stringify(unfolded)}`);
        assert.match(unfolded.text, /^found only 3 of 4 sides.*; side B: 2 track\(s\) need review$/s);
        await fits(p, 'review-warnings-unfolded');
        await p.key('Control+e');
        await p.page.waitForSelector('[data-id="status-full"]', { state: 'detached' });
        await p.key('m');
        await p.page.waitForSelector('[data-id="mapping"]');
        await fits(p, 'review-mapping');
        await p.key('Escape');
        await p.key('Enter');
        await p.page.waitForSelector('[data-id="write-options"]');
        await p.waitText('write-options', 'Write 12 tracks');
        await fits(p, 'write');
        await p.key('Enter');
        await p.page.waitForSelector('[data-id="written"]');
        await p.waitText('warnings', 'was rolled back');
        await fits(p, 'write-summary');
        await p.close();
        p = await browser().open({ width, height, scheme, setup: { fn: longNames } });
        await p.waitText('header', '0.4.0');
        await p.key('Control+,');
        await p.page.waitForSelector('[data-id="settings"]');
        await fits(p, 'settings');
        await p.key('Escape');
        await roads.ready(p);
        await fits(p, 'record-ready');
        await p.fake((s) => (window.__fake.statusTimeline = [s]), browser().fx.status_recording);
        await p.key('Enter');
        await p.page.waitForSelector('[data-id="wave-canvas"]');
        await p.waitCall('record_waveform');
        await p.page.waitForTimeout(250);
        await fits(p, 'record-live');
      } finally {
        await p.close();
      }
    });
  }
}
