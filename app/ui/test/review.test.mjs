// The review and write screens: waveform fetching and painting, review keys and the wheel,
// playback, the confirm and mapping modes, writing with progress and the summary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserPerFile, roads } from './harness.mjs';

const { withPage } = browserPerFile();

// review_apply answers from the fixture view, moved by a few actions the way the session would.
function scriptedReview() {
  const fx = window.__fixtures;
  const f = window.__fake;
  f.view = JSON.parse(JSON.stringify(fx.analyze.review));
  f.playheads = [];
  f.handlers.review_playhead = () => (f.playheads.length ? f.playheads.shift() : null);
  f.handlers.review_apply = ({ action }) => {
    const v = f.view;
    v.message = null;
    v.outcome = 'continue';
    const side = () => v.sides[v.current];
    switch (action.kind) {
      case 'next_side':
        v.current = (v.current + 1) % v.sides.length;
        v.selected_frame = side().start;
        v.view_to = side().frames;
        break;
      case 'next':
        v.selected = 'cut';
        v.selected_frame = side().cuts[0].frame;
        break;
      case 'zoom_in':
        v.zoom += 1;
        v.view_to = Math.floor(v.view_to / 2);
        break;
      case 'quit':
        v.mode = 'confirm_quit';
        v.dirty = false; // saved by the time the user leaves
        break;
      case 'yes':
        if (v.mode === 'confirm_quit') {
          v.mode = 'normal';
          v.outcome = 'quit';
        }
        break;
      case 'add':
        side().cuts.push({ frame: v.selected_frame + 44100, confidence: 1, flagged: false, edited: true });
        v.dirty = true;
        break;
      case 'dismiss':
        v.mode = 'normal';
        break;
      case 'map':
        v.mode = 'mapping';
        v.mapping = { cursor: 1, marked: 0 };
        v.sides[1].file_name = 'a-very-long-file-name-1.wav';
        break;
      case 'accept':
        v.outcome = 'write';
        break;
      case 'play':
        if (f.playMessage) v.message = f.playMessage;
        break;
      default:
        break;
    }
    return v;
  };
}

const pixelAt = (p, frame) =>
  p.fake((fr) => {
    const c = document.querySelector('[data-id="wave-canvas"]');
    const v = window.__fake.view;
    const x = Math.min(c.width - 1, Math.floor(((fr - v.view_from) * c.width) / Math.max(1, v.view_to - v.view_from)));
    return [...c.getContext('2d').getImageData(x, 1, 1, 1).data.slice(0, 3)];
  }, frame);

const pixelAtColumn = (p, fraction, y = 1) =>
  p.fake(
    ([fr, yy]) => {
      const c = document.querySelector('[data-id="wave-canvas"]');
      return [...c.getContext('2d').getImageData(Math.floor(fr * c.width), yy, 1, 1).data.slice(0, 3)];
    },
    [fraction, y],
  );

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));

test('the review fetches the waveform once per change at the canvas width and paints gaps and markers', () =>
  withPage(
    {
      setup: {
        fn: () => {
          window.__fake.waveform = { high: 0.5, flags: [[0.5, 0.6, 1], [0.9, 1.01, 2]] };
        },
      },
    },
    async (p) => {
      await p.fake(scriptedReview);
      await roads.review(p);
      await p.waitCall('review_waveform');
      await p.page.waitForTimeout(150);
      const width = await p.fake(() => document.querySelector('[data-id="wave-canvas"]').width);
      const parent = await p.fake(() => Math.floor(document.querySelector('[data-id="wave"]').getBoundingClientRect().width));
      assert.equal(width, parent);
      let fetches = await p.calls('review_waveform');
      assert.deepEqual(fetches.map((c) => c.args.columns), [width]);
      assert.equal(await p.text('header').then((t) => t.split('\n')[0]), 'Side A · 1/2 · a.wav · 2 tracks');
      await p.waitText('zoom', 'zoom 0 · loudness');
      // the selected side start is yellow, the plain cut white, gap columns blue-grey, dim bars dim
      assert.deepEqual(await pixelAt(p, 44100), hex('#f2c230'));
      assert.deepEqual(await pixelAt(p, 8300000), hex('#d6d6d6'));
      assert.deepEqual(await pixelAtColumn(p, 0.55), hex('#233a6b'));
      assert.deepEqual(await pixelAtColumn(p, 0.3), hex('#0c0c0e'));
      const mid = await p.fake(() => Math.floor(document.querySelector('[data-id="wave-canvas"]').height / 2));
      assert.deepEqual(await pixelAtColumn(p, 0.3, mid), hex('#3a6fe0'));
      assert.deepEqual(await pixelAtColumn(p, 0.95, mid), hex('#6f6f76'));
      // the ruler: the marker at the left edge hides the left time
      assert.equal(await p.text('marker-time'), '▲ 0:01.000');
      assert.match(await p.byId('ruler-from').getAttribute('class'), /hidden/);
      // a new selection repaints without fetching; a new range fetches once
      await p.key('ArrowDown');
      await p.page.waitForFunction(() => document.querySelector('[data-id="marker-time"]').innerText.includes('3:08'));
      assert.deepEqual(await pixelAt(p, 8300000), hex('#f2c230'));
      assert.equal((await p.calls('review_waveform')).length, 1);
      await p.key('+');
      await p.waitCall('review_waveform', 2);
      await p.waitText('zoom', 'zoom 1');
      // side B: its flagged start and flagged cut are red, the edited cut magenta
      await p.key('Tab');
      await p.waitText('header', 'Side B · 2/2 · b.aif · 2 tracks');
      await p.waitCall('review_waveform', 3);
      await p.page.waitForTimeout(100);
      assert.deepEqual(await pixelAt(p, 23040000), hex('#e5484d'));
      assert.deepEqual(await pixelAt(p, 40000000), hex('#d05ad6'));
      assert.equal(await p.text('notes'), '1 cut(s) to check · check start · check side order (m)');
      const rows = await p.page.locator('[data-id="tracks"] tbody tr').evaluateAll((rs) =>
        rs.map((r) => `${r.className.trim()}|${[...r.cells].map((c) => c.textContent).join('|')}`),
      );
      assert.deepEqual(rows, [
        '| !|B1|Third|0:01.000|3:59.000|≈4:00|20%',
        '| !|B2|Fourth|4:00.000|2:56.667||20%',
        'flagged| *|?|(extra)|6:56.667|1:44.167||90%',
      ]);
      await p.shot('review-side-b');
      // a medley part's listed length is an estimate, and says so
      assert.equal(
        await p.page.locator('[data-id="tracks"] tbody tr').first().locator('td.estimated').getAttribute('title'),
        "estimated: a share of the medley's listed length",
      );
      // a resize fetches again at the new width
      await p.page.setViewportSize({ width: 1000, height: 700 });
      await p.waitCall('review_waveform', 4);
      fetches = await p.calls('review_waveform');
      assert.ok(fetches[3].args.columns < width);
      assert.equal((await p.calls('review_waveform')).length, 4);
    },
  ));

test('review keys: nudges by 10, 100 and 1000 ms; the wheel coalesces during a slow answer', () =>
  withPage({}, async (p) => {
    await p.fake(scriptedReview);
    await roads.review(p);
    for (const k of ['ArrowLeft', 'Shift+ArrowLeft', 'Control+ArrowRight', 'Control+ArrowLeft', 'Shift+ArrowRight'])
      await p.key(k);
    await p.waitCall('review_apply', 5);
    const nudges = (await p.calls('review_apply')).map((c) => c.args.action);
    assert.deepEqual(nudges, [
      { kind: 'nudge', ms: -100 },
      { kind: 'nudge', ms: -10 },
      { kind: 'nudge', ms: 1000 },
      { kind: 'nudge', ms: -1000 },
      { kind: 'nudge', ms: 10 },
    ]);
    const width = await p.fake(() => document.querySelector('[data-id="wave"]').getBoundingClientRect().width);
    await p.fake(() => window.__fake.gate('review_apply'));
    const wheel = (opts) =>
      p.fake((o) => {
        const e = new WheelEvent('wheel', { cancelable: true, bubbles: true, ...o });
        document.querySelector('[data-id="wave"]').dispatchEvent(e);
        return e.defaultPrevented;
      }, opts);
    assert.equal(await wheel({ deltaY: 100, ctrlKey: true }), false, 'Ctrl+wheel is left to the web view');
    assert.equal(await wheel({ deltaY: 100 }), true);
    assert.equal(await wheel({ deltaY: 3, deltaMode: 1 }), true);
    assert.equal(await wheel({ deltaX: -50, deltaY: 10 }), true);
    await p.fake(() => window.__fake.open('review_apply'));
    await p.waitCall('review_apply', 7);
    await p.page.waitForTimeout(100);
    const scrolls = (await p.calls('review_apply')).slice(5).map((c) => c.args.action);
    assert.equal(scrolls.length, 2);
    assert.equal(scrolls[0].kind, 'scroll');
    assert.ok(Math.abs(scrolls[0].by - 100 / width) < 1e-9);
    assert.ok(Math.abs(scrolls[1].by - (48 - 50) / width) < 1e-9);
  }));

test('playback: Space plays and the playhead is polled until it answers null; a message does not play', () =>
  withPage({}, async (p) => {
    await p.fake(scriptedReview);
    await roads.review(p);
    await p.fake(() => (window.__fake.playMessage = 'Playback failed: no output device'));
    await p.key('.');
    await p.waitText('status', 'Playback failed: no output device');
    assert.equal((await p.calls('review_playhead')).length, 0);
    await p.fake(() => {
      window.__fake.playMessage = null;
      window.__fake.playheads = [[0, 100000], [0, 200000], [1, 300000], [0, 400000]];
      window.__fake.gate('review_playhead');
    });
    await p.key(' ');
    await p.waitText('status', 'Playing · Esc stops');
    assert.deepEqual((await p.calls('review_apply')).at(-1).args.action, { kind: 'play', before: -3, after: 3 });
    await p.fake(() => window.__fake.open('review_playhead'));
    await p.page.waitForFunction(() => window.__fake.count('review_playhead') === 5, null, { timeout: 3000 });
    await p.page.waitForFunction(() => !document.querySelector('.footer .status').innerText.includes('Playing'));
    await p.page.waitForTimeout(100);
    assert.equal((await p.calls('review_playhead')).length, 5);
    const overlay = await p.fake(() => {
      const c = document.querySelector('[data-id="wave-overlay"]');
      return c.getContext('2d').getImageData(0, 0, c.width, 1).data.some((x) => x !== 0);
    });
    assert.equal(overlay, false, 'the playhead is cleared when playback ends');
    // Escape stops at once
    await p.fake(() => (window.__fake.playheads = Array(1000).fill([0, 5000])));
    await p.key(',');
    await p.waitText('status', 'Playing');
    await p.key('Escape');
    await p.page.waitForFunction(() => !document.querySelector('.footer .status').innerText.includes('Playing'));
    assert.deepEqual((await p.calls('review_apply')).at(-1).args.action, { kind: 'stop' });
  }));

test('confirm and mapping modes: a bare modifier answers nothing, any other key dismisses; long names are cut', () =>
  withPage({}, async (p) => {
    await p.fake(scriptedReview);
    await roads.review(p);
    await p.key('q');
    await p.waitText('status', 'Quit without writing tracks? Your cuts are saved. (y/n)');
    assert.equal(await p.text('legend'), 'y quit without writing · any other key stays');
    const before = (await p.calls('review_apply')).length;
    for (const k of ['Shift', 'Control', 'Alt', 'CapsLock', 'Meta']) await p.key(k);
    await p.page.waitForTimeout(100);
    assert.equal((await p.calls('review_apply')).length, before);
    await p.key('x');
    await p.waitCall('review_apply', before + 1);
    assert.deepEqual((await p.calls('review_apply')).at(-1).args.action, { kind: 'dismiss' });
    await p.key('m');
    await p.page.waitForSelector('[data-id="mapping"]');
    const lines = await p.page.locator('[data-id="mapping"] li').allInnerTexts();
    assert.deepEqual(lines, [
      ' * Side A   a.wav                6:29 recorded, 6:28 listed (+0:02)',
      '>  Side B   a-very-long-file-na… 8:40 recorded',
    ]);
    assert.equal(await p.text('legend'), '↑↓ choose · ⏎ mark, then ⏎ on another to swap · Esc done');
  }));

test('write: six options, progress text, summary with flagged tracks, and starting over keeps the folder', () =>
  withPage({}, async (p) => {
    await p.fake(scriptedReview);
    await roads.write(p);
    assert.equal(await p.page.locator('#out_dir').getAttribute('placeholder'), '/music/Artist - Title');
    assert.equal(await p.page.locator('input[name="true_peak"]').isDisabled(), true);
    await p.page.locator('input[value="wav"]').check();
    await p.page.locator('input[name="normalize"]').check();
    await p.page.locator('#out_dir').click();
    await p.page.keyboard.type('/out/here');
    await p.fake(() => {
      const f = window.__fake;
      f.steps.write_tracks = [{ step: 'measuring' }, { step: 'writing', track: 3, of: 12, name: '03 X.flac' }];
      f.gate('write_tracks');
    });
    await p.key('Enter');
    await p.waitText('progress-text', 'Writing track 3 of 12: 03 X.flac');
    const sent = (await p.calls('write_tracks'))[0].args.options;
    assert.deepEqual(sent, { flac: false, normalize: true, true_peak: false, to_24_bit: false, out_dir: '/out/here', overwrite: false });
    await p.fake(() => window.__fake.open('write_tracks'));
    await p.page.waitForSelector('[data-id="written"]');
    assert.equal(await p.text('summary-line'), 'Artist – Title · 1979 · UK · Label AB 1 · Discogs 123');
    const written = await p.page.locator('[data-id="written"] li').evaluateAll((ls) => ls.map((l) => [l.innerText, l.className]));
    assert.deepEqual(written[1], ['    A2 Second.flac !', 'bad']);
    assert.equal(written.length, 6);
    assert.equal(await p.text('written-folder'), '  /music/Artist/1979 - Title/');
    await p.waitText('need-review', '1 track(s) need review (cuts marked !):');
    await p.waitText('status', '1 track(s) need review (marked !).');
    assert.equal(await p.text('format'), 'Format: FLAC 16-bit / 44.1 kHz stereo');
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="drop"]');
    assert.equal(await p.text('attribution'), '');
    // the next album's write screen starts from the folder typed and the chosen format
    await roads.write(p);
    assert.equal(await p.page.locator('#out_dir').inputValue(), '/out/here');
    assert.equal(await p.page.locator('input[value="flac"]').isChecked(), true, 'the chosen marks are dropped');
  }));

test('analysis warnings are joined with "; "; quitting speaks of kept cuts only after an edit', () =>
  withPage({}, async (p) => {
    await p.fake(() => {
      // no cut edited before, in this review or an earlier one
      const fx = window.__fixtures;
      for (const side of fx.analyze.review.sides) for (const cut of side.cuts) cut.edited = false;
    });
    await p.fake(scriptedReview);
    await p.fake(() => {
      const fx = window.__fixtures;
      window.__fake.answers.analyze = {
        ...fx.analyze,
        review: { ...fx.analyze.review, message: null },
        warnings: ['side A: 1 track(s) need review', 'side B: possible hidden or unlisted audio at 18:02–19:40'],
      };
    });
    await roads.review(p);
    assert.equal(await p.status(), 'side A: 1 track(s) need review; side B: possible hidden or unlisted audio at 18:02–19:40');
    await p.key('q');
    await p.waitText('status', 'Quit without writing');
    await p.key('y');
    await p.page.waitForSelector('[data-id="files"]');
    assert.equal(await p.status(), 'Nothing written.');
    await roads.review(p);
    const applied = (await p.calls('review_apply')).length;
    await p.key('a');
    await p.waitCall('review_apply', applied + 1);
    await p.key('q');
    await p.waitText('status', 'Quit without writing');
    await p.key('y');
    await p.page.waitForSelector('[data-id="files"]');
    assert.equal(await p.status(), 'Nothing written. Edited cuts are kept next to the recordings.');
  }));

test('opening other files from the review closes the review first', () =>
  withPage({}, async (p) => {
    await p.fake(scriptedReview);
    await roads.review(p);
    await p.key('Control+o');
    await p.page.waitForSelector('[data-id="files"]');
    const order = (await p.calls()).map((c) => c.cmd).filter((c) => c === 'review_close' || c === 'set_files');
    assert.deepEqual(order, ['set_files', 'review_close', 'set_files']);
    assert.equal(await p.text('attribution'), '');
  }));

test('a failed write stays on the write screen with the review open behind it', () =>
  withPage({}, async (p) => {
    await p.fake(scriptedReview);
    await roads.write(p);
    await p.fake(() => (window.__fake.errors.write_tracks = ['tracks exist (turn on Overwrite to replace them)']));
    await p.key('Enter');
    await p.waitText('status', 'turn on Overwrite');
    await p.page.waitForSelector('[data-id="write-options"]');
    await p.key('Escape');
    await p.page.waitForSelector('[data-id="wave-canvas"]');
  }));

test('a 4200-px waveform at device scale 2 asks for at most 8192 columns', () =>
  withPage({ width: 4220, height: 600, scale: 2 }, async (p) => {
    await p.fake(scriptedReview);
    await roads.review(p);
    await p.waitCall('review_waveform');
    const cols = (await p.calls('review_waveform')).map((c) => c.args.columns);
    assert.deepEqual(cols, [8192]);
    assert.equal(await p.fake(() => document.querySelector('[data-id="wave-canvas"]').width), 8192);
  }));

test('an unfolded status of four lines or more lies over the review table whole, however it was unfolded', () =>
  withPage({ width: 1280, height: 800 }, async (p) => {
    await p.fake(scriptedReview);
    const warnings = Array.from({ length: 8 }, (_, i) => `side ${'AB'[i % 2]}: possible hidden or unlisted audio at 1${i}:02–1${i}:40`);
    await p.fake((w) => {
      const fx = window.__fixtures;
      window.__fake.answers.analyze = { ...fx.analyze, review: { ...fx.analyze.review, message: null }, warnings: w };
    }, warnings);
    await roads.review(p);
    await p.page.waitForSelector('[data-id="status"].long');
    const full = p.page.locator('[data-id="status-full"]');
    // every line of the unfolded text is the topmost thing where it is drawn, the table's head too
    const covered = () =>
      full.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const line = parseFloat(getComputedStyle(el).lineHeight);
        const out = [];
        for (let y = r.top + line / 2; y < r.bottom; y += line) {
          for (const x of [r.left + 40, (r.left + r.right) / 2, r.right - 60]) {
            const hit = document.elementFromPoint(x, y);
            if (!el.contains(hit)) out.push(`${Math.round(x)},${Math.round(y)}: ${hit?.tagName}.${hit?.className}`);
          }
        }
        return { lines: Math.round(r.height / line), covered: out };
      });
    const check = async (how) => {
      await full.waitFor();
      const got = await covered();
      assert.ok(got.lines >= 4, `${how}: only ${got.lines} lines unfolded`);
      assert.deepEqual(got.covered, [], `${how}: something lies over the unfolded status`);
    };
    await p.key('Control+e');
    await check('Ctrl+E');
    await p.shot('review-status-unfolded-4-lines');
    await p.key('Control+e');
    await full.waitFor({ state: 'detached' });
    await p.page.hover('[data-id="status"]');
    await check('hover');
    await p.page.mouse.move(640, 10);
    await full.waitFor({ state: 'detached' });
    await p.page.click('[data-id="status"]');
    await p.page.mouse.move(640, 10);
    await check('click');
  }));

test('a long write warning is read in full, wrapped under its own text, also at 80% text size', async () => {
  const folder = '/music/The Quite Extraordinarily Long Name Of An Artist/1979 - A Title That Goes On And On';
  const warning =
    `${folder}/02 Second Song.flac changed after an interrupted export; the earlier file is kept as ` +
    `${folder}/.02 Second Song.flac.old.part`;
  // 900 pixels of window at 100% and at 80% text size (more CSS pixels on the same screen)
  for (const [width, height, scale, name] of [
    [900, 600, 1, 'write-warning-wrapped'],
    [1125, 750, 0.8, 'write-warning-wrapped-80'],
  ]) {
    await withPage({ width, height, scale }, async (p) => {
      await p.fake((w) => {
        window.__fake.handlers.write_tracks = () => ({ ...window.__fixtures.summary, warnings: ['short one', w] });
      }, warning);
      await roads.summary(p);
      const lines = await p.byId('warnings').evaluate((ul) =>
        Array.from(ul.querySelectorAll('li'), (li) => {
          const r = li.getBoundingClientRect();
          const screen = document.querySelector('[data-id="screen"]').getBoundingClientRect();
          return {
            text: li.innerText,
            cut: li.scrollWidth > li.clientWidth + 1,
            inside: r.left >= screen.left - 1 && r.right <= screen.right + 1,
            lines: Math.round(r.height / parseFloat(getComputedStyle(li).lineHeight)),
          };
        }),
      );
      assert.equal(lines.length, 2);
      assert.equal(lines[1].text.trim(), `- ${warning}`, name);
      for (const l of lines) {
        assert.equal(l.cut, false, `${name}: cut: ${l.text}`);
        assert.equal(l.inside, true, `${name}: outside the screen: ${l.text}`);
      }
      assert.equal(lines[0].lines, 1, name);
      assert.ok(lines[1].lines >= 2, `${name}: not wrapped (${lines[1].lines} line)`);
      // The end of the note, where the earlier file went, is on the screen.
      const end = await p.page.evaluate(() => {
        const li = document.querySelectorAll('[data-id="warnings"] li')[1];
        li.scrollIntoView({ block: 'end' });
        const text = [...li.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).pop();
        const range = document.createRange();
        range.setStart(text, text.length - 1);
        range.setEnd(text, text.length);
        const r = range.getBoundingClientRect();
        return r.right <= innerWidth && r.bottom <= innerHeight && r.width > 0;
      });
      assert.ok(end, `${name}: the end of the warning is off the screen`);
      await p.shot(name);
    });
  }
});

test('a long album folder is shown once and each written file by its own whole name, a flagged one with its red "!"', async () => {
  const artist = 'The Quite Extraordinarily Long Artist';
  const title =
    'A Title That Goes On And On Through Every Season Of The Year And Then Some More Words Until It Reaches The End';
  assert.equal(artist.length, 37);
  assert.equal(title.length, 110);
  const folder = `/music/${artist}/1979 - ${title}`;
  const names = ['01 First.flac', '02 Second.flac', '03 Third.flac', '04 Fourth.flac', '05 Fifth.flac', '06 Sixth.flac'];
  for (const [width, height] of [
    [1280, 800],
    [900, 600],
  ]) {
    await withPage({ width, height }, async (p) => {
      await p.fake(
        ({ folder, names }) => {
          const tracks = names.map((n, i) => ({
            path: `${folder}/${n}`,
            position: `A${i + 1}`,
            title: n,
            flagged: i === 4,
            hidden: false,
          }));
          window.__fake.handlers.write_tracks = () => ({
            ...window.__fixtures.summary,
            tracks,
            covers: [`${folder}/folder.jpg`],
            need_review: ['A5 05 Fifth.flac'],
          });
        },
        { folder, names },
      );
      await roads.summary(p);
      const seen = await p.byId('written').evaluate((el, folder) => {
        const screen = document.querySelector('[data-id="screen"]').getBoundingClientRect();
        const inside = (r) => r.left >= screen.left - 1 && r.right <= screen.right + 1;
        const lines = Array.from(el.querySelectorAll('li'), (li) => {
          // the end of the line (a flagged track's "!") is drawn inside the line and the screen
          const text = [...li.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).pop();
          const range = document.createRange();
          range.setStart(text, text.length - 1);
          range.setEnd(text, text.length);
          const end = range.getBoundingClientRect();
          const box = li.getBoundingClientRect();
          return {
            text: li.innerText.trim(),
            red: li.classList.contains('bad'),
            cut: li.scrollWidth > li.clientWidth + 1,
            inside: inside(box),
            endShown: end.width > 0 && end.right <= box.right + 1 && inside(end),
          };
        });
        const folders = (el.innerText.match(new RegExp(folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'g')) || []).length;
        return { lines, folders, cut: el.scrollWidth > el.clientWidth + 1 };
      }, folder);
      const at = `${width}x${height}`;
      assert.equal(seen.folders, 1, `${at}: the folder is shown once`);
      assert.deepEqual(
        seen.lines.map((l) => l.text),
        [...names.map((n, i) => (i === 4 ? `${n} !` : n)), 'folder.jpg'],
        at,
      );
      for (const l of seen.lines) {
        assert.equal(l.cut, false, `${at}: cut: ${l.text}`);
        assert.equal(l.inside, true, `${at}: outside the screen: ${l.text}`);
        assert.equal(l.endShown, true, `${at}: the end is not shown: ${l.text}`);
        assert.equal(l.red, l.text.endsWith(' !'), `${at}: ${l.text}`);
      }
      assert.equal(seen.cut, false, at);
      await p.shot('write-summary-long-folder');
    });
  }
});
