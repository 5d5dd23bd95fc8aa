// The record screen: getting ready, meters, the status poll, the live texts, the automatic stop
// and the notes it leaves on the review, discarding and keeping.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserPerFile, roads } from './harness.mjs';

const { browser, withPage } = browserPerFile();

const clone = (v) => JSON.parse(JSON.stringify(v));

/** Statuses of a two-side take: each of them answered `times` polls in a row. */
function timeline(fx, times = 3) {
  const base = fx.status_recording;
  const at = (change) => {
    const s = clone(base);
    change(s);
    return s;
  };
  const steps = [
    at((s) => {
      s.live.waiting = true;
      s.live.side.start = null;
    }),
    at(() => {}),
    at((s) => {
      s.live.current = 1;
      s.live.waiting = true;
      s.live.flip_from = 'A';
      s.live.side.name = 'B';
    }),
    at((s) => {
      s.live.current = 1;
      s.live.side.name = 'B';
    }),
    at((s) => {
      s.live.current = 1;
      s.live.side.name = 'B';
      s.live.finished = true;
      s.countdown = 3;
    }),
    at((s) => {
      s.live.current = 1;
      s.live.side.name = 'B';
      s.live.finished = true;
      s.countdown = 0;
    }),
  ];
  return steps.flatMap((s) => Array(times).fill(s));
}

/** A take the device stops with `mustStop`, analysed with `notes` and `warnings` and no review
 * message of its own; answers once the status tells of the stop. */
async function stoppedBy(p, mustStop, { notes, warnings }) {
  const failing = clone(browser().fx.status_recording);
  failing.must_stop = mustStop;
  await p.fake((a) => {
    window.__fake.answers.analyze = a;
  }, { ...clone(browser().fx.analyze), notes, warnings, review: { ...clone(browser().fx.analyze.review), message: null } });
  await roads.recording(p, [failing], { wait: false });
  await p.waitCall('analyze');
  await p.waitText('status', 'the input device stopped');
}

test('ready: the format, the room, the sides and the meters; the poll waits 100 ms after each answer', () =>
  withPage({}, async (p) => {
    await roads.ready(p);
    assert.equal(await p.text('legend'), '⏎ start recording · Esc back · Ctrl+, settings');
    const ready = await p.text('ready');
    assert.match(ready, /24-bit \/ 96 kHz stereo WAV/);
    assert.match(ready, /up to 2:04:14 in one WAV file/);
    assert.match(ready, /\/home\/ada\/Music\/Artist - Title\.wav/);
    assert.equal(await p.text('format-note'), "USB Audio CODEC can't record at 192 kHz; it records at 96 kHz.");
    assert.equal(await p.text('sides'), 'Side A: 2 tracks, 6:28\nSide B: 2 tracks');
    await p.waitText('screen', 'and drop the needle on side A.');
    await p.waitText('header', 'Record · Artist – Title · 1979 · UK · Label AB 1 · Discogs 123');
    await p.waitText('meter-0', 'L ');
    assert.equal(await p.text('meter-0'), 'L ▮▮▮▮▮▮▮▮▮▮▮▮▮▮▯▯  -6.0');
    assert.equal(await p.page.locator('[data-id="meter-0"] .on').count(), 14);
    assert.equal(await p.text('meter-1'), 'R ▯▯▯▯▯▯▯▯▯▯▯▯▯▯▯▯   -∞');
    // each poll starts about 100 ms after the previous answer, also when answers are slow
    await p.page.waitForTimeout(600);
    await p.fake(() => (window.__fake.delays.record_status = 250));
    await p.page.waitForTimeout(1200);
    const calls = await p.calls('record_status');
    const gaps = calls.slice(1).map((c, i) => c.at - calls[i].at);
    const fast = gaps.slice(1, 4);
    const slow = gaps.slice(-2);
    for (const g of fast) assert.ok(g >= 95 && g < 1000, `poll gap ${g} ms`);
    for (const g of slow) assert.ok(g >= 345, `slow poll gap ${g} ms`);
  }));

test('meters light cells by level: 0 dBFS all red, -5.625 dB the fifteenth yellow, clip lights CLIP', () =>
  withPage({}, async (p) => {
    await p.fake((s) => {
      s.meter = { peak_db: [0, -5.625], clipped: [true, false] };
      window.__fake.answers.record_status = s;
    }, clone(browser().fx.status_idle));
    await roads.ready(p);
    await p.waitText('meter-0', 'CLIP');
    assert.equal(await p.page.locator('[data-id="meter-0"] .clip').count(), 16);
    assert.match(await p.byId('meter-0').getAttribute('class'), /clipped/);
    assert.equal(await p.text('meter-1'), 'R ▮▮▮▮▮▮▮▮▮▮▮▮▮▮▮▯  -5.6');
    assert.equal(await p.page.locator('[data-id="meter-1"] .hot').count(), 1);
    assert.equal(await p.page.locator('[data-id="meter-1"] .on').count(), 14);
  }));

test('a take of two sides: waiting, recording, flip and countdown texts; at 0 it stops, reads and analyzes', () =>
  withPage({}, async (p) => {
    await p.fake((a) => {
      window.__fake.answers.analyze = a;
    }, {
      ...clone(browser().fx.analyze),
      notes: ['3 samples clipped on the way in, the first at 0:05; for the cleanest sound, lower the input gain and record again'],
      review: { ...clone(browser().fx.analyze.review), message: null },
    });
    await roads.recording(p, timeline(browser().fx, 5), { wait: false });
    assert.deepEqual((await p.calls('record_start')).length, 1);
    await p.waitText('status', 'Recording · drop the needle on side A');
    await p.waitText('status', 'Recording side A · ⏎ stops · Esc discards');
    await p.waitText('recording-side', '● Recording side A · 1/2 · 2:05 · 72.3 MB');
    assert.match(await p.byId('header').getAttribute('class'), /recording/);
    await p.waitText('status', 'Side A done · flip to side B');
    await p.waitText('status', 'Recording side B · ⏎ stops');
    await p.waitText('status', 'Side B looks finished · stopping in 3 · Esc keeps recording');
    assert.equal(await p.text('legend'), '⏎ stop now · Esc keep recording');
    await p.page.waitForSelector('[data-id="wave-canvas"]', { state: 'attached' });
    await p.waitCall('record_stop');
    await p.waitCall('analyze');
    await p.page.waitForSelector('[data-id="tracks-box"]');
    const order = (await p.calls()).map((c) => c.cmd).filter((c) => ['record_stop', 'load_recordings', 'analyze'].includes(c));
    assert.deepEqual(order, ['record_stop', 'load_recordings', 'analyze']);
    await p.waitText('status', 'Stopped after the last side. 3 samples');
    assert.equal(
      await p.status(),
      'Stopped after the last side. 3 samples clipped on the way in, the first at 0:05; for the cleanest sound, ' +
        'lower the input gain and record again. side B: recorded length 8:40 differs from the listed 6:28 by more ' +
        'than 10%; side A: 1 track(s) need review',
    );
    assert.match(await p.byId('status').getAttribute('class'), /error/);
    // the live waveform was fetched at the canvas width
    const cols = (await p.calls('record_waveform')).map((c) => c.args.columns);
    assert.ok(cols.length >= 1 && cols.every((c) => c > 100));
  }));

test('a reason to stop ends the take as an error; a reason ending in a full stop gets no second one', () =>
  withPage({}, async (p) => {
    await stoppedBy(p, 'the input device stopped: unplugged; what was recorded is kept', {
      notes: [],
      warnings: ['Side B is missing.'],
    });
    assert.equal(await p.status(), 'the input device stopped: unplugged; what was recorded is kept. Side B is missing.');
    assert.match(await p.byId('status').getAttribute('class'), /error/);
  }));

test('Esc asks before discarding: the question holds the take, a bare modifier keeps it, another key keeps recording, y discards', () =>
  withPage({}, async (p) => {
    await roads.recording(p, [clone(browser().fx.status_recording)]);
    await p.waitText('status', 'Recording side A');
    await p.fake(() => window.__fake.drop(['/music/other.wav']));
    await p.waitText('status', 'Stop the recording first (⏎).');
    assert.equal((await p.calls('set_files')).length, 1, 'only the set_files of Ctrl+R');
    await p.key('Escape');
    await p.waitText('status', 'Discard this recording? (y/n)');
    assert.deepEqual((await p.calls('record_hold')).map((c) => c.args), [{ held: true }]);
    // while the question holds the take, a poll that counts down to 0 neither shows nor stops it
    const polls = (await p.calls('record_status')).length;
    await p.fake((s) => {
      s.live.finished = true;
      s.countdown = 0;
      window.__fake.statusTimeline = [s];
    }, clone(browser().fx.status_recording));
    await p.waitCall('record_status', polls + 4);
    assert.equal((await p.calls('record_stop')).length, 0, 'the take stopped under the question');
    assert.equal(await p.status(), 'Discard this recording? (y/n)');
    assert.equal(await p.text('legend'), 'y discard the recording · any other key keeps recording');
    await p.fake((s) => (window.__fake.statusTimeline = [s]), clone(browser().fx.status_recording));
    await p.waitCall('record_status', polls + 6);
    await p.key('Shift');
    await p.key('Control');
    await p.page.waitForTimeout(150);
    assert.equal((await p.calls('record_hold')).length, 1);
    await p.key('Shift+N');
    await p.waitText('status', 'Recording side A');
    assert.deepEqual((await p.calls('record_hold')).map((c) => c.args), [{ held: true }, { held: false }]);
    await p.key('Escape');
    await p.waitText('status', 'Discard this recording?');
    await p.key('y');
    await p.waitCall('record_discard');
    await p.page.waitForSelector('[data-id="release-line"]');
    await p.waitText('status', 'Recording discarded.');
  }));

test('Esc during the countdown keeps recording; clipping alerts for 5 s', () =>
  withPage({}, async (p) => {
    const counting = clone(browser().fx.status_recording);
    counting.live.finished = true;
    counting.countdown = 4;
    await roads.recording(p, [counting]);
    await p.waitText('status', 'Side A looks finished · stopping in 4');
    // as the back end does, the countdown is gone from the polls after record_keep
    await p.fake((s) => {
      const f = window.__fake;
      f.handlers.record_keep = () => {
        f.statusTimeline = [s];
        return null;
      };
    }, clone(browser().fx.status_recording));
    await p.key('Escape');
    await p.waitCall('record_keep');
    await p.waitText('status', 'Still recording; stop it with ⏎.');
    const clipping = clone(browser().fx.status_recording);
    clipping.clipped_samples = 5;
    clipping.dropouts = 2;
    await p.fake((s) => (window.__fake.statusTimeline = [s]), clipping);
    // the note of Esc hides the live line until it is cleared by the poll after 4 s
    await p.fake(() => {
      window.__setStatusAt = true;
    });
    await p.page.waitForFunction(
      () => document.querySelector('.footer .status').innerText.startsWith('The input glitched 2×'),
      null,
      { timeout: 7000 },
    );
    assert.equal(await p.status(), 'The input glitched 2× · clipping: 5 samples at full scale · lower the input gain');
  }));

test('a stretch an overrun lost is told by its length, place and cause, not as a glitch', () =>
  withPage({}, async (p) => {
    const lost = clone(browser().fx.status_recording);
    lost.overrun_secs = 4;
    lost.dropouts = 1;
    lost.missing = ['4.0 s missing at 0:03: the computer fell behind'];
    await roads.recording(p, [lost]);
    await p.page.waitForFunction(
      () => document.querySelector('.footer .status').innerText.startsWith('4.0 s missing'),
      null,
      { timeout: 7000 },
    );
    assert.equal(await p.status(), '4.0 s missing at 0:03: the computer fell behind');
  }));

test('leaving while the device opens closes it when it answers; an older open is ignored', () =>
  withPage({}, async (p) => {
    await p.fake(() => {
      window.__fake.answers.find_release = window.__fixtures.found_release;
      window.__fake.gate('record_ready');
    });
    await p.key('Control+r');
    await p.page.waitForSelector('[data-id="source"]');
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="release-line"]');
    await p.key('Enter');
    await p.waitText('screen', 'Opening the input device…');
    await p.key('Escape');
    await p.page.waitForSelector('[data-id="release-line"]');
    const closesBefore = (await p.calls('record_close')).length;
    await p.fake(() => window.__fake.open('record_ready'));
    await p.waitCall('record_close', closesBefore + 1);
    assert.equal(await p.byId('ready').count(), 0);
    await p.page.waitForTimeout(200);
    assert.equal((await p.calls('record_status')).length, 0, 'no poll without a ready device');
  }));

test('the settings opened from the ready screen close the device; going back gets ready again', () =>
  withPage({}, async (p) => {
    await roads.ready(p);
    await p.key('Control+,');
    await p.page.waitForSelector('[data-id="settings"]');
    assert.equal((await p.calls('record_close')).length, 1);
    await p.key('Escape');
    await p.page.waitForSelector('[data-id="ready"]');
    assert.equal((await p.calls('record_ready')).length, 2);
    await p.key('Enter');
    await p.waitCall('record_start');
    await p.key('Control+,');
    await p.waitText('status', 'Stop the recording first (⏎).');
    assert.equal(await p.byId('settings').count(), 0);
  }));

test('a silent input is told while it lasts, and the take goes on when it comes back', () =>
  withPage({}, async (p) => {
    const silent = clone(browser().fx.status_recording);
    silent.silence = 'no sound from the input device for 3 s';
    await roads.recording(p, [clone(browser().fx.status_recording), silent, silent, silent, silent, silent]);
    await p.waitText('status', 'No sound from the input device for 3 s');
    assert.match(await p.byId('status').getAttribute('class'), /error/);
    await p.shot('record-silent-input');
    await p.fake((s) => (window.__fake.statusTimeline = [s]), clone(browser().fx.status_recording));
    await p.waitText('status', 'Recording side A · ⏎ stops · Esc discards');
    assert.equal((await p.calls('record_stop')).length, 0, 'a silence the input comes back from stopped the take');
  }));

test('the seconds lost in all stay in sight beside the stretches told', () =>
  withPage({}, async (p) => {
    const cases = [
      {
        missing: ['4.0 s missing at 0:03: the computer fell behind', '2.5 s missing at 1:10: the input device dropped it'],
        overrun: 6.5,
        want: '4.0 s missing at 0:03: the computer fell behind · 2.5 s missing at 1:10: the input device dropped it · 6.5 s missing in all',
      },
      {
        missing: ['4.0 s missing at 0:03: the computer fell behind'],
        overrun: 4.3,
        want: '4.0 s missing at 0:03: the computer fell behind · 4.3 s missing in all',
      },
      {
        missing: [...Array(16).keys()].map((i) => `4.0 s missing at ${i + 1}:00: the computer fell behind`).concat(['and 2 more stretches, 73.2 s in all']),
        overrun: 73.2,
        want: null,
      },
    ];
    await roads.recording(p, [clone(browser().fx.status_recording)]);
    for (const c of cases) {
      const lost = clone(browser().fx.status_recording);
      lost.missing = c.missing;
      lost.overrun_secs = c.overrun;
      lost.dropouts = c.missing.length + (c.overrun > 10 ? 2 : 0);
      await p.fake((s) => (window.__fake.statusTimeline = [s]), lost);
      await p.page.waitForFunction(
        (first) => document.querySelector('.footer .status').innerText.startsWith(first),
        c.missing[0],
        { timeout: 7000 },
      );
      const text = await p.status();
      if (c.want) assert.equal(text, c.want);
      else {
        assert.ok(text.endsWith('and 2 more stretches, 73.2 s in all'), text);
        assert.ok(!text.includes('missing in all'), text);
      }
      // the next alert needs a counter that grows
      await p.fake((s) => (window.__fake.statusTimeline = [s]), clone(browser().fx.status_recording));
      await p.waitText('status', 'Recording side A');
    }
  }));

test('a failure that stopped the take is said once, by the take note', () =>
  withPage({}, async (p) => {
    await stoppedBy(p, 'the input device stopped delivering audio; what was recorded is kept', {
      notes: ['the input device stopped delivering audio; the recording stopped there, and what was recorded is kept'],
      warnings: [],
    });
    const text = await p.status();
    assert.equal(text.split('the input device stopped delivering audio').length, 2, text);
    assert.ok(text.startsWith('the input device stopped delivering audio; the recording stopped there, and what was recorded is kept.'), text);
    assert.match(await p.byId('status').getAttribute('class'), /error/);
  }));
