// The page's pure parts without a browser: text formats, legends and the key tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);
const format = await import('../src/format.js');
const keys = await import('../src/keys.js');
const { state } = await import('../src/state.js');
const { joinReason } = await import('../src/screens/record.js');

test('time, duration, rate and size texts', () => {
  const cases = [
    [format.formatTime, 65.25, '1:05.250'],
    [format.formatTime, -3, '0:00.000'],
    [format.formatTime, 59.9996, '1:00.000'],
    [format.formatTime, 0.0005, '0:00.001'],
    [format.formatDuration, 187, '3:07'],
    [format.formatDuration, 59.5, '1:00'],
    [format.formatDuration, -1, '0:00'],
    [format.formatLongDuration, 3723, '1:02:03'],
    [format.formatLongDuration, 3600, '1:00:00'],
    [format.formatLongDuration, 3599, '59:59'],
    [format.formatLongDuration, 3599.9, '59:59'],
    [format.formatLongDuration, 7454.72, '2:04:14'],
    [format.formatRate, 48000, '48 kHz'],
    [format.formatRate, 44100, '44.1 kHz'],
    [format.formatRate, 88200, '88.2 kHz'],
    [format.formatBytes, 12300000, '12.3 MB'],
    [format.formatBytes, 999999999, '1000.0 MB'],
    [format.formatBytes, 1e9, '1.00 GB'],
    [format.formatBytes, 1234567890, '1.23 GB'],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${input})`);
  assert.equal(format.shorten('abcdefghijklmnopqrstuvwxy', 20), 'abcdefghijklmnopqrs…');
  assert.equal(format.shorten('ääb', 5), 'ääb  ');
  assert.equal(format.shorten('😀'.repeat(21), 20), `${'😀'.repeat(19)}…`);
});

test('legend texts split into entries with their keys', () => {
  const cases = [
    ['Esc cancel', [[['Esc'], 'cancel']], '  '],
    ['Ctrl+= Ctrl+- text size · ⏎ save', [[['Ctrl+=', 'Ctrl+-'], 'text size'], [['⏎'], 'save']], ' · '],
    ['y discard the recording · any other key keeps recording', [[['y'], 'discard the recording'], [[], 'any other key keeps recording']], ' · '],
    ['↑↓ pick ←→ move d del q quit', [[['↑↓'], 'pick'], [['←→'], 'move'], [['d'], 'del'], [['q'], 'quit']], '  '],
    ['+- zoom ␣,. play', [[['+-'], 'zoom'], [['␣,.'], 'play']], '  '],
    ['⏎ start over with other recordings', [[['⏎'], 'start over with other recordings']], ' · '],
    ['↑↓ choose · ⏎ mark, then ⏎ on another to swap', [[['↑↓'], 'choose'], [['⏎'], 'mark, then ⏎ on another to swap']], ' · '],
  ];
  for (const [text, want, sep] of cases) {
    const got = keys.legendEntries(text);
    assert.equal(got.sep, sep);
    assert.deepEqual(got.entries.map((e) => [e.keys, e.text]), want, text);
  }
  assert.deepEqual(keys.legendEntries('').entries, []);
});

const press = (key, extra = {}) => ({ key, code: '', ctrlKey: false, metaKey: false, shiftKey: false, target: null, ...extra });

test('key lookup: global keys everywhere, screen keys by stage, input fields, and the any-key answers', () => {
  const input = { tagName: 'INPUT' };
  const cases = [
    [{ screen: 'files' }, press('o', { ctrlKey: true }), { kind: 'open_files' }],
    [{ screen: 'files' }, press('O', { code: 'KeyO', metaKey: true, shiftKey: true }), { kind: 'open_files' }],
    [{ screen: 'files' }, press('Delete'), { kind: 'clear_files' }],
    [{ screen: 'files' }, press('ß', { code: 'KeyR', ctrlKey: true }), { kind: 'record' }],
    [{ screen: 'release', release: { stage: 'source' } }, press('Delete', { target: input }), null],
    [{ screen: 'release', release: { stage: 'source' } }, press('Enter', { target: input }), { kind: 'find_release' }],
    [{ screen: 'release', release: { stage: 'candidates' } }, press('End'), { kind: 'cursor', to: -1 }],
    [{ screen: 'settings' }, press('=', { ctrlKey: true, target: input }), { kind: 'text_size', step: 1 }],
    [{ screen: 'review', review: { view: { mode: 'normal' } } }, press('Tab', { shiftKey: true }), { kind: 'prev_side' }],
    [{ screen: 'review', review: { view: { mode: 'normal' } } }, press('ArrowLeft', { ctrlKey: true, shiftKey: true }), { kind: 'nudge', ms: -1000 }],
    [{ screen: 'review', review: { view: { mode: 'normal' } } }, press('a', { ctrlKey: true }), null],
    [{ screen: 'review', review: { view: { mode: 'confirm_quit' } } }, press('Shift', { shiftKey: true }), null],
    [{ screen: 'review', review: { view: { mode: 'confirm_quit' } } }, press('AltGraph'), null],
    [{ screen: 'review', review: { view: { mode: 'confirm_quit' } } }, press('n'), { kind: 'dismiss' }],
    [{ screen: 'review', review: { view: { mode: 'confirm_quit' } } }, press('y'), { kind: 'yes' }],
    [{ screen: 'record', record: { stage: 'confirm_discard' } }, press('Y', { shiftKey: true }), { kind: 'record_keep' }],
    [{ screen: 'record', record: { stage: 'confirm_discard' } }, press('CapsLock'), null],
    [{ screen: 'record', record: { stage: 'confirm_discard' } }, press('y'), { kind: 'record_discard' }],
    [{ screen: 'record', record: { stage: 'recording', status: { countdown: 2 } } }, press('Escape'), { kind: 'record_escape' }],
    [{ screen: 'write', write: { summary: {} } }, press('Escape'), { kind: 'start_over' }],
  ];
  for (const [s, e, want] of cases) assert.deepEqual(keys.commandFor(e, { ...state, ...s }), want, `${s.screen} ${e.key}`);
});

test('legends follow the stage', () => {
  const cases = [
    [{ screen: 'record', record: { stage: 'recording', status: { countdown: 3 } } }, '⏎ stop now · Esc keep recording'],
    [{ screen: 'record', record: null }, 'Esc back'],
    [{ screen: 'record', record: { stage: 'starting' } }, ''],
    [{ screen: 'release', release: { stage: 'found', forRecording: true } }, '⏎ get ready to record · Esc search again'],
    [{ screen: 'review', review: null }, keys.legends.review.normal],
    [{ screen: 'nowhere' }, ''],
  ];
  for (const [s, want] of cases) assert.equal(keys.legendText({ ...state, ...s }), want);
});

test('a stop reason is joined to the status with one full stop', () => {
  assert.ok(joinReason, 'the record screen exports joinReason');
  assert.equal(joinReason('Stopped after the last side.', 'Side B is short.'), 'Stopped after the last side. Side B is short.');
  assert.equal(joinReason('the input failed; what was recorded is kept', 'Side B is short.'), 'the input failed; what was recorded is kept. Side B is short.');
  assert.equal(joinReason('Stopped after the last side.', ''), 'Stopped after the last side.');
});
