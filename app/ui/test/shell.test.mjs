// The frame, keys, text size, links, start-up, and the files, release and settings screens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserPerFile, roads } from './harness.mjs';

const { withPage } = browserPerFile();

test('start-up asks app_info and get_settings once each and shows the version; reloading keys do nothing', () =>
  withPage({}, async (p) => {
    await p.waitText('header', '0.4.0 (3f90d1e)');
    assert.equal((await p.calls('app_info')).length, 1);
    assert.equal((await p.calls('get_settings')).length, 1);
    assert.deepEqual((await p.calls('shell_set_zoom')).map((c) => c.args), [{ factor: 1 }]);
    await p.fake(() => {
      window.__alive = true;
    });
    await p.key('F5');
    await p.key('Control+Shift+r');
    await p.page.waitForTimeout(300);
    assert.equal(await p.fake(() => window.__alive), true, 'the page reloaded');
    // Ctrl+R on the files screen starts choosing the release of a recording instead.
    await p.key('Control+r');
    await p.page.waitForSelector('[data-id="source"]');
    await p.waitText('screen', 'Which record are you recording?');
    await p.key('Control+r');
    await p.page.waitForTimeout(200);
    assert.equal(await p.fake(() => window.__alive), true, 'the page reloaded');
    const kinds = await p.page.locator('#kind option').evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(kinds, ['release', 'search', 'barcode', 'catno']);
  }));

test('a failing get_settings leaves the token unknown; a failing app_info is shown', async () => {
  await withPage(
    {
      setup: {
        fn: () => {
          Object.assign(window.__fixtures.settings, { token_set: false, token_hint: '', token_from_env: true });
        },
      },
    },
    async (p) => {
      await p.waitText('header', '0.4.0');
      await p.frame();
      assert.equal(await p.byId('token-missing').count(), 0, 'a token from the environment is a token');
      await p.key('Control+,');
      await p.waitText('token-env', 'PLATTERHAND_DISCOGS_TOKEN is set and overrides this.');
    },
  );
  await withPage(
    { setup: { fn: () => (window.__fake.errors.get_settings = 'no config') } },
    async (p) => {
      await p.waitText('header', '0.4.0');
      assert.equal(await p.byId('token-missing').count(), 0);
    },
  );
  await withPage(
    { setup: { fn: () => (window.__fake.errors.app_info = 'broken') } },
    async (p) => {
      await p.waitText('status', "Platterhand couldn't start: broken");
    },
  );
});

test('text size steps through the list, stays at its ends and is kept', async () => {
  const cases = [
    { stored: '2', keys: ['Control+='], zoom: 2, note: 'Text size 200% · Ctrl+0 resets' },
    { stored: '0.8', keys: ['Control+-'], zoom: 0.8, note: 'Text size 80% · Ctrl+0 resets' },
    { stored: '1.3', keys: ['Control+='], zoom: 1.1, note: 'Text size 110% · Ctrl+0 resets' },
    { stored: '1.4', keys: ['Control+0'], zoom: 1, note: 'Text size 100% · Ctrl+0 resets' },
    { stored: '1.25', keys: ['Control+-', 'Control+-'], zoom: 1, note: 'Text size 100% · Ctrl+0 resets' },
  ];
  for (const c of cases) {
    await withPage({ storage: c.stored }, async (p) => {
      await p.waitText('header', '0.4.0');
      const first = (await p.calls('shell_set_zoom'))[0].args.factor;
      assert.equal(first, ['2', '0.8', '1.4', '1.25'].includes(c.stored) ? Number(c.stored) : 1, `start from ${c.stored}`);
      assert.equal(await p.status(), '', 'no note at start');
      for (const k of c.keys) await p.key(k);
      await p.waitText('status', c.note);
      assert.equal(await p.fake(() => localStorage.getItem('platterhand.zoom')), String(c.zoom));
    });
  }
  await withPage({ setup: { fn: () => (window.__fake.zoomFails = true) } }, async (p) => {
    await p.waitText('header', '0.4.0');
    await p.key('Control+=');
    await p.waitText('status', "Couldn't change the text size: zoom is not available");
  });
});

test('files: the dialog, the list, clearing, and Enter without files', () =>
  withPage({}, async (p) => {
    await p.waitText('header', '0.4.0');
    await p.key('Enter');
    await p.waitText('status', 'Open some recordings first (Ctrl+O).');
    assert.match(await p.byId('status').getAttribute('class'), /error/);
    await roads.files(p);
    const open = await p.calls('shell_open_dialog');
    assert.equal(open.length, 1);
    assert.deepEqual((await p.calls('set_files'))[0].args, { paths: ['/music/a.wav'] });
    const rows = await p.page.locator('[data-id="files"] tr').evaluateAll((rs) =>
      rs.map((r) => [...r.cells].map((c) => c.innerText).join(' ')),
    );
    assert.deepEqual(rows, ['1 a.wav 12.3 MB', '2 b.wav 1.23 GB']);
    assert.match(await p.byId('step-1').getAttribute('class'), /done/);
    assert.match(await p.byId('step-2').getAttribute('class'), /current/);
    assert.equal(await p.byId('continue').count(), 1);
    await p.key('Delete');
    await p.page.waitForSelector('[data-id="drop"]');
    await p.key('Enter');
    await p.waitText('status', 'Open some recordings first (Ctrl+O).');
    // a cancelled dialog changes nothing
    await p.fake(() => (window.__fake.dialog = null));
    await p.key('Control+o');
    await p.waitCall('shell_open_dialog', 2);
    await p.frame();
    assert.equal((await p.calls('set_files')).length, 1);
  }));

test('files: drops while loading are refused, as are names the window refused; a saved release starts the form at its number', () =>
  withPage({}, async (p) => {
    await p.waitText('header', '0.4.0');
    const refusal = "'caf\ufffd.wav' can't be opened: its name is not valid UTF-8. Rename the file and open it again.";
    await p.fake((t) => window.__fake.refuse(t), refusal);
    await p.waitText('status', 'not valid UTF-8');
    assert.equal(await p.status(), refusal);
    assert.match(await p.byId('status').getAttribute('class'), /error/);
    assert.equal((await p.calls('set_files')).length, 0);
    await p.fake(() => (window.__fake.answers.set_files = window.__fixtures.files_info_saved));
    await p.fake(() => window.__fake.over(true));
    await p.page.waitForSelector('[data-id="drop"].over');
    await p.fake(() => window.__fake.drop(['/music/side-a.wav']));
    await p.waitText('saved', 'Earlier cuts are saved for this file (Discogs release 123)');
    assert.equal(await p.byId('drop').count(), 0);
    await p.fake(() => window.__fake.gate('load_recordings'));
    await p.key('Enter');
    await p.waitText('screen', 'Reading the recordings…');
    await p.fake(() => window.__fake.drop(['/music/other.wav']));
    await p.waitText('status', 'Wait for this to finish, or press Esc.');
    assert.equal((await p.calls('set_files')).length, 1);
    await p.fake(() => window.__fake.open('load_recordings'));
    await p.page.waitForSelector('[data-id="source"]');
    assert.equal(await p.page.locator('#kind').inputValue(), 'release');
    assert.equal(await p.page.locator('#text').inputValue(), '123');
    assert.equal(await p.fake(() => document.activeElement.id), 'text');
  }));

test('loading: reading steps draw bars, Esc cancels, failures return to the files screen', () =>
  withPage({}, async (p) => {
    await roads.files(p);
    await p.fake(() => {
      const f = window.__fake;
      f.steps.load_recordings = [
        { step: 'reading', file: 1, of: 2, name: 'b.wav', fraction: 1 },
        { step: 'reading', file: 0, of: 2, name: 'a.wav', fraction: 0.5 },
      ];
      f.gate('load_recordings');
      f.errors.load_recordings = 'cancelled';
      f.stepPause = 0;
    });
    await p.key('Enter');
    await p.waitText('screen', 'Reading the recordings…');
    assert.equal(await p.text('legend'), 'Esc cancel');
    await p.page.waitForSelector('[data-id="progress"] li:nth-child(2)', { timeout: 3000 });
    const rows = await p.page.locator('[data-id="progress"] li').allInnerTexts();
    assert.deepEqual(rows, [
      `${'█'.repeat(20)}${'░'.repeat(20)}  50% a.wav`,
      `${'█'.repeat(40)} 100% b.wav`,
    ]);
    await p.key('Escape');
    await p.waitCall('cancel');
    await p.waitText('status', 'Cancelling…');
    await p.fake(() => window.__fake.open('load_recordings'));
    await p.page.waitForSelector('[data-id="files"]');
    // a cancel the user asked for is no failure
    await p.waitText('status', 'Cancelled.');
    assert.equal(await p.status(), 'Cancelled.');
    assert.equal(await p.page.locator('[data-id="status"].error').count(), 0);
    await p.shot('files-cancelled');
  }));

test('release: Enter sends the text as typed, candidates move and pick, found shows the release', () =>
  withPage({}, async (p) => {
    await roads.release(p);
    assert.equal(await p.page.locator('#text').inputValue(), 'Artist - Title');
    await p.waitText('recordings', 'a.wav: WAV 16-bit / 44.1 kHz stereo, 20:00');
    await p.waitText('recordings', 'b.aif: AIFF 24-bit / 96.0 kHz mono, 20:00');
    await p.page.keyboard.type('Some Band - Album X');
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="candidates"]');
    const finds = await p.calls('find_release');
    assert.equal(finds.length, 1, 'one Enter, one search');
    assert.deepEqual(finds[0].args.source, { kind: 'search', text: 'Some Band - Album X' });
    assert.equal(await p.status(), 'The best match is selected.');
    const rows = await p.page.locator('[data-id="candidates"] li').allInnerTexts();
    assert.deepEqual(rows, [
      '> ±1.3 s/side         Artist – Title · 1979 · UK · Label AB 1 · Vinyl, LP, Album',
      '  4 sides for 1 file  Artist – Title - Remastered · Vinyl, LP',
      '  no durations        Artist – Title · 1980 · US · Other · Vinyl',
      '  not compared        Artist – Title · 1985 · DE · Vinyl',
      '                      Artist – Title (Live) · 1990 · Cassette',
    ]);
    const cursor = () => p.page.locator('[data-id="candidates"] li.cursor').getAttribute('data-index');
    await p.key('End');
    await p.frame();
    assert.equal(await cursor(), '4');
    await p.key('ArrowDown');
    await p.frame();
    assert.equal(await cursor(), '4');
    await p.key('Home');
    await p.key('ArrowUp');
    await p.key('ArrowDown');
    await p.frame();
    assert.equal(await cursor(), '1');
    await p.waitText('candidate-url', 'https://www.discogs.com/release/222');
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="release-line"]');
    assert.equal((await p.calls('pick_candidate'))[0].args.id, 222);
    assert.equal(await p.text('release-line'), 'Artist – Title · 1979 · UK · Label AB 1 · Discogs 123');
    assert.equal(await p.status(), 'Using your pick.');
    const tracks = await p.page.locator('[data-id="tracks"] tbody tr').evaluateAll((rs) =>
      rs.map((r) => [...r.cells].map((c) => c.innerText.trim()).join('|')),
    );
    assert.deepEqual(tracks, ['A1|First|3:07|', 'A2|Guest – Second|3:21|', 'B1|Third|≈4:00|MB', 'B2|Fourth|–|']);
    // the head "Listed" ends where the times end
    const rights = await p.page.locator('[data-id="tracks"]').evaluate((table) => {
      const right = (cell) => {
        // the last text of the cell: an estimate's "≈" comes before its time
        const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        let text = null;
        for (let t = walk.nextNode(); t; t = walk.nextNode()) if (t.textContent.trim()) text = t;
        const range = document.createRange();
        range.selectNodeContents(text);
        return Math.round(range.getBoundingClientRect().right);
      };
      return [right(table.tHead.rows[0].cells[2]), ...[...table.tBodies[0].rows].map((r) => right(r.cells[2]))];
    });
    assert.deepEqual(rights.slice(0, 4), Array(4).fill(rights[0]), `right edges of Listed and its times: ${rights}`);
    assert.equal(await p.text('sides'), 'Side A: 2 tracks, 6:28\nSide B: 2 tracks');
    await p.waitText('found-hint', '⏎ analyzes the 2 recordings against it');
    await p.waitText('attribution', 'Data provided by Discogs. https://www.discogs.com/release/123');
    // the address is a link that opens in the system browser
    await p.page.locator('[data-id="attribution"] a').click();
    await p.waitCall('shell_open_url');
    assert.deepEqual((await p.calls('shell_open_url'))[0].args, { url: 'https://www.discogs.com/release/123' });
    assert.equal(await p.text('legend'), '⏎ analyze · Esc search again');
    await p.key('Escape');
    await p.page.waitForSelector('[data-id="source"]');
    assert.equal(await p.text('attribution'), '');
    await p.key('Escape');
    await p.page.waitForSelector('[data-id="files"]');
  }));

test('holding Enter down searches once', () =>
  withPage({}, async (p) => {
    await roads.release(p);
    await p.fake(() => window.__fake.gate('find_release'));
    await p.page.keyboard.down('Enter');
    await p.page.keyboard.down('Enter');
    await p.page.keyboard.down('Enter');
    await p.page.keyboard.up('Enter');
    await p.waitCall('find_release');
    await p.page.waitForTimeout(150);
    assert.equal((await p.calls('find_release')).length, 1);
    await p.fake(() => window.__fake.open('find_release'));
    await p.page.waitForSelector('[data-id="candidates"]');
  }));

test('holding Tab down moves the focus once', () =>
  withPage({}, async (p) => {
    await roads.release(p);
    await p.page.locator('#kind').focus();
    const focused = () => p.page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
    await p.page.keyboard.down('Tab');
    const next = await focused();
    assert.notEqual(next, 'kind');
    await p.page.keyboard.down('Tab');
    await p.page.keyboard.down('Tab');
    await p.page.keyboard.up('Tab');
    await p.frame();
    assert.equal(await focused(), next, 'a repeated Tab moved the focus');
  }));

test('release: a found release note, guess hints, and a failed search keeps the form', () =>
  withPage({}, async (p) => {
    await roads.release(p);
    await p.page.locator('#kind').selectOption('guess');
    await p.waitText('guess', 'Will search “Artist - Title” (folder name)');
    await p.page.locator('#kind').selectOption('barcode');
    await p.page.locator('#text').fill('0123456789');
    await p.fake(() => (window.__fake.errors.find_release = ['no release matches']));
    await p.key('Enter');
    await p.waitText('status', 'no release matches');
    assert.equal(await p.page.locator('#text').inputValue(), '0123456789');
    assert.deepEqual((await p.calls('find_release'))[0].args.source, { kind: 'barcode', text: '0123456789' });
    await p.fake(() => (window.__fake.answers.find_release = window.__fixtures.found_release));
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="release-line"]');
    assert.equal(await p.status(), 'Using the saved cuts in side-a.wav.platterhand.json.');
  }));

test('links: an address is linked without a full stop or a closing bracket after it', () =>
  withPage({}, async (p) => {
    await roads.release(p);
    await p.fake(() => (window.__fake.errors.find_release = 'see https://www.discogs.com/settings/developers.'));
    await p.key('Enter');
    await p.waitText('status', 'see https://');
    assert.equal(await p.page.locator('[data-id="status"] a').innerText(), 'https://www.discogs.com/settings/developers');
    assert.equal(await p.status(), 'see https://www.discogs.com/settings/developers.');
    await p.fake(() => (window.__fake.errors.shell_open_url = 'no browser'));
    await p.page.locator('[data-id="status"] a').click();
    await p.waitText('status', "Couldn't open https://www.discogs.com/settings/developers: no browser");
    // closing brackets after an address are not part of it
    await p.fake(() => (window.__fake.errors.find_release = 'failed (see https://example.org/a) [https://example.org/b]'));
    await p.key('Enter');
    await p.waitText('status', 'failed (see');
    assert.deepEqual(await p.page.locator('[data-id="status"] a').allInnerTexts(), ['https://example.org/a', 'https://example.org/b']);
    assert.equal(await p.status(), 'failed (see https://example.org/a) [https://example.org/b]');
  }));

test('a status too long for its line unfolds on hover, click or Ctrl+E, up to a third of the window, until replaced', () =>
  withPage({ width: 900, height: 600 }, async (p) => {
    await roads.release(p);
    const files = Array.from({ length: 40 }, (_, i) => `/music/Artist/1979 - Title/${String(i + 1).padStart(2, '0')} Song.flac`);
    const long = `these files exist (turn on Overwrite to replace them): ${files.join(', ')}`;
    const other = `these files exist (turn on Overwrite to replace them): ${files.slice(1).join(', ')}`;
    await p.fake(([a, b]) => (window.__fake.errors.find_release = [a, b, 'no release matches']), [long, other]);
    await p.key('Enter');
    await p.waitText('status', 'these files exist');
    await p.page.waitForSelector('[data-id="status"].long');
    assert.match(await p.text('legend'), /Ctrl\+E whole message$/);
    const full = () => p.page.locator('[data-id="status-full"]');
    assert.equal(await full().count(), 0);
    // hovering unfolds it, leaving folds it again
    await p.page.hover('[data-id="status"]');
    await full().waitFor();
    assert.equal(await full().innerText(), long);
    const box = await full().evaluate((el) => ({
      height: el.getBoundingClientRect().height,
      top: el.getBoundingClientRect().top,
      scrolls: el.scrollHeight > el.clientHeight,
    }));
    assert.ok(box.height <= 600 / 3 + 1 && box.top >= 0, `unfolded box ${JSON.stringify(box)}`);
    assert.ok(box.scrolls, 'the rest scrolls');
    await p.page.mouse.move(450, 10);
    await full().waitFor({ state: 'detached' });
    // a click keeps it unfolded, a second one folds it
    await p.page.click('[data-id="status"]');
    await full().waitFor();
    await p.page.mouse.move(450, 10);
    await p.page.waitForTimeout(400);
    assert.equal(await full().count(), 1);
    assert.match(await p.text('legend'), /Ctrl\+E fold message$/);
    await p.page.click('[data-id="status"]');
    await full().waitFor({ state: 'detached' });
    await p.page.mouse.move(450, 10);
    // the key, also from the search field
    await p.page.locator('#text').focus();
    await p.key('Control+e');
    await full().waitFor();
    await p.key('Control+e');
    await full().waitFor({ state: 'detached' });
    await p.key('Control+e');
    await full().waitFor();
    // a new status is folded, and one that fits offers nothing to unfold
    await p.key('Enter');
    await p.waitText('status', 'them): /music/Artist/1979 - Title/02 Song.flac');
    await p.frame();
    assert.equal(await full().count(), 0);
    await p.page.waitForSelector('[data-id="status"].long');
    await p.key('Enter');
    await p.waitText('status', 'no release matches');
    await p.frame();
    assert.equal(await full().count(), 0);
    assert.equal(await p.page.locator('[data-id="status"].long').count(), 0);
    assert.doesNotMatch(await p.text('legend'), /Ctrl\+E/);
    await p.key('Control+e');
    await p.frame();
    assert.equal(await full().count(), 0);
  }));

test('settings: token mask, dependent switches, exact save, and Esc back where it came from', () =>
  withPage({}, async (p) => {
    await roads.release(p);
    await p.key('Control+,');
    await p.page.waitForSelector('[data-id="settings"]');
    assert.equal((await p.calls('input_devices')).length, 1);
    const token = p.page.locator('input[name="discogs_token"]');
    assert.equal(await token.getAttribute('type'), 'password');
    assert.equal(await token.getAttribute('placeholder'), 'set (****wxyz); type to replace');
    assert.equal(await token.inputValue(), '');
    // a default shown in an empty field is drawn muted, apart from what the user types
    const colours = await p.page.locator('input[placeholder]:placeholder-shown').evaluateAll((inputs) =>
      inputs.map((i) => [getComputedStyle(i, '::placeholder').color, getComputedStyle(i).color]),
    );
    assert.ok(colours.length >= 4, `${colours.length} empty fields with a default`);
    for (const [placeholder, value] of colours) {
      assert.equal(placeholder, 'rgb(111, 111, 118)', 'the dim colour');
      assert.notEqual(placeholder, value);
    }
    const tp = p.page.locator('input[name="true_peak"]');
    const t24 = p.page.locator('input[name="to_24_bit"]');
    assert.equal(await tp.isDisabled(), true, 'normalize is off');
    assert.equal(await tp.isChecked(), true, 'keeps its value');
    await p.page.locator('input[name="normalize"]').check();
    await p.frame();
    assert.equal(await tp.isDisabled(), false);
    assert.equal(await t24.isDisabled(), false);
    await p.page.locator('input[name="normalize"]').uncheck();
    await p.frame();
    assert.equal(await t24.isDisabled(), true);
    // the devices: the configured one is the default; bit-exact hint
    const devices = await p.page.locator('#input_device option').allInnerTexts();
    assert.deepEqual(devices, [
      'the system default: Default input',
      'Default input · through the sound server (system default)',
      'USB Audio CODEC · bit-exact',
      'HDA Intel PCH',
    ]);
    const rates = await p.page.locator('#record_rate option').allInnerTexts();
    assert.deepEqual(rates, ['96 kHz (default)', '44.1 kHz', '48 kHz', '96 kHz']);
    await p.page.locator('#input_device').selectOption('alsa:hw:CARD=USB,DEV=0');
    await p.frame();
    assert.deepEqual(await p.page.locator('#record_rate option').allInnerTexts(), [
      '96 kHz (default)', '44.1 kHz', '48 kHz', '88.2 kHz', '96 kHz',
    ]);
    await token.click();
    await p.page.keyboard.type(' new-token ');
    await p.page.locator('#snap_window_secs').fill('');
    await p.page.locator('#snap_window_secs').click();
    await p.page.keyboard.type('7.5');
    await p.key('Enter');
    await p.waitCall('save_settings');
    await p.waitText('status', 'Saved.');
    const sent = (await p.calls('save_settings'))[0].args.settings;
    assert.equal(sent.discogs_token, ' new-token ');
    assert.equal(sent.snap_window_secs, '7.5');
    assert.equal(sent.normalize, 'off', 'a switch turned off is saved as off');
    assert.equal(sent.to_24_bit, '', 'an untouched switch stays unset');
    assert.equal(sent.input_device, 'alsa:hw:CARD=USB,DEV=0');
    assert.equal(await token.inputValue(), '', 'the token field is reset from the answer');
    // Ctrl+, again does not forget where the settings were opened from
    await p.key('Control+,');
    await p.waitCall('get_settings', 3);
    await p.key('Escape');
    await p.page.waitForSelector('[data-id="source"]');
    assert.equal(await p.status(), '');
  }));

test('settings: a device that is not connected stays chosen; a refused save keeps the draft', () =>
  withPage(
    {
      setup: {
        fn: () => {
          window.__fixtures.settings.input_device = 'alsa:hw:CARD=Gone';
          window.__fixtures.settings.token_set = false;
          window.__fixtures.settings.token_hint = '';
          window.__fake.errors.save_settings = 'snap-window-secs: snap-window-secs must be a number';
        },
      },
    },
    async (p) => {
      await p.waitText('header', '0.4.0');
      await p.waitText('token-missing', 'Discogs needs a personal token before step 2.');
      await p.key('Control+,');
      await p.page.waitForSelector('[data-id="settings"]');
      assert.equal(await p.page.locator('#input_device').inputValue(), 'alsa:hw:CARD=Gone');
      assert.equal(
        await p.page.locator('#input_device option:checked').innerText(),
        'alsa:hw:CARD=Gone (not connected)',
      );
      assert.equal(await p.page.locator('input[name="clear_token"]').count(), 0);
      await p.page.locator('#cache_ttl_hours').fill('12');
      await p.key('Enter');
      await p.waitText('status', 'snap-window-secs must be a number');
      assert.equal(await p.page.locator('#cache_ttl_hours').inputValue(), '12');
    },
  ));
