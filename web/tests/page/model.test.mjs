// The page's model (web/page/model.js): how the state loaded from the station and the events
// that follow it become what the page shows. Run by Node's own test runner:
//   node --test web/tests/page/model.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const source = readFileSync(fileURLToPath(new URL('../../page/model.js', import.meta.url)), 'utf8');
vm.runInThisContext(source, { filename: 'model.js' });
const Model = globalThis.StationModel;

function station() {
  return {
    slots: 2,
    boards: [{ board: 1, slot: 0, instance: 101, hw_id: 'BENCH-1', state: 'running', phase: 'writing', bank: 0, percent: 10 },
      { board: 3, slot: 1, instance: 103, hw_id: 'BENCH-3', state: 'passed' }],
    slot_boards: [1, 3],
    totals: { passed: 0, failed: 0 },
    recent: [],
  };
}

/// A model that has loaded `state` taken after event `seen`.
function loadedModel(state = station(), seen = 0) {
  const m = Model.create();
  assert.equal(Model.loadWanted(m), true);
  Model.loaded(m, state, seen);
  return m;
}

const arrived = { event: 'board-arrived', board: 2, instance: 102, hw_id: '<img src=x onerror=alert(1)>', path: 'p2' };
const started = { event: 'job-started', board: 2, slot: 1, instance: 102, time: '2026-12-24T17:03:05Z' };
const progress = { event: 'job-progress', board: 2, slot: 1, phase: 'erasing', bank: 3, percent: 42.5 };
const failed = { event: 'job-ended', board: 2, slot: 1, instance: 102, outcome: 'failed', exit_code: 1, step: 'write',
  message: 'bank 3: busy', proof: 'thorough', seconds: 9.4, time: '2026-12-24T17:03:14Z' };

test('a board is followed from its arrival through its job to its result', () => {
  const m = loadedModel();
  assert.deepEqual([arrived, started, progress, failed].map((ev, i) => Model.received(m, ev, i + 1)),
    ['render', 'render', 'render', 'refresh']);
  const b = Model.boardOf(m.state, 2);
  assert.equal(b.hw_id, '<img src=x onerror=alert(1)>');
  assert.deepEqual({ slot: b.slot, state: b.state, phase: b.phase, bank: b.bank, percent: b.percent, step: b.step,
    message: b.message, exit_code: b.exit_code, elapsed: b.elapsed },
  { slot: 1, state: 'failed', phase: 'erasing', bank: 3, percent: 42.5, step: 'write', message: 'bank 3: busy',
    exit_code: 1, elapsed: 9.4 });
  assert.deepEqual(m.state.slot_boards, [1, 2]);
  assert.deepEqual(m.state.recent.map((r) => [r.board, r.outcome, r.hw_id, r.started, r.proof]),
    [[2, 'failed', '<img src=x onerror=alert(1)>', '2026-12-24T17:03:05Z', 'thorough']]);
  assert.equal(b.proof, 'thorough');
});

test('a board whose hub was busy waits in its slot and is started again', () => {
  const m = loadedModel();
  Model.received(m, arrived, 1);
  Model.received(m, started, 2);
  const retrying = { event: 'job-retrying', board: 2, slot: 1, instance: 102, exit_code: 5,
    message: 'hub 102 is busy', after_seconds: 1 };
  assert.equal(Model.received(m, retrying, 3), 'render');
  const b = Model.boardOf(m.state, 2);
  assert.deepEqual({ state: b.state, slot: b.slot, message: b.message }, { state: 'waiting', slot: 1, message: 'hub 102 is busy' });
  assert.deepEqual(m.state.recent, []);  // no result yet: only the last try's counts
  assert.equal(Model.received(m, started, 4), 'render');
  assert.equal(Model.boardOf(m.state, 2).state, 'running');
});

test('totals, stopping and the end are taken as the station sends them', () => {
  const m = loadedModel();
  assert.equal(Model.received(m, { event: 'totals', time: 't', passed: 6, failed: 1, yield: 0.857 }, 1), 'render');
  assert.deepEqual({ ...m.state.totals }, { passed: 6, failed: 1, yield: 0.857 });
  Model.received(m, { event: 'station-stopping', reason: 'count reached' }, 2);
  assert.equal(m.state.stopping, true);
  assert.equal(m.ended, false);
  Model.received(m, { event: 'station-ended', totals: { passed: 7, failed: 1 } }, 3);
  assert.equal(m.ended, true);
  assert.deepEqual({ ...m.state.totals }, { passed: 7, failed: 1 });
});

test('an event that cannot be placed asks for the whole state', () => {
  const cases = [
    ['a job of a board never seen', { event: 'job-started', board: 9, slot: 0 }],
    ['a job in a slot the station lacks', { event: 'job-started', board: 1, slot: 2 }],
    ['progress of a board in another slot', { event: 'job-progress', board: 1, slot: 1, percent: 5 }],
    ['progress of a board whose job has ended', { event: 'job-progress', board: 3, slot: 1, percent: 5 }],
    ['the end of a job of a board never seen', { event: 'job-ended', board: 9, outcome: 'passed' }],
    ['a new run', { event: 'station-started', slots: 8 }],
    ['an event this page does not know', { event: 'board-teleported', board: 1 }],
  ];
  for (const [what, ev] of cases) {
    assert.equal(Model.received(loadedModel(), ev, 1), 'reload', what);
  }
});

test('the page is live only once the state has loaded since the stream opened', () => {
  const m = Model.create();
  assert.equal(Model.opened(m), 'reload');
  assert.equal(Model.live(m), false);
  assert.equal(Model.loadWanted(m), true);
  Model.received(m, arrived, 1);  // an event before the state: held, not live yet
  assert.equal(Model.live(m), false);
  Model.loaded(m, station(), 0);
  assert.equal(Model.live(m), true);
  assert.ok(Model.boardOf(m.state, 2), 'the event that came first is applied');
  Model.opened(m);  // a reconnect: what the page shows is old until the next load
  assert.equal(Model.live(m), false);
  assert.equal(Model.loadWanted(m), true);
  Model.loadFailed(m);
  assert.equal(Model.live(m), false);
});

test('a skipped event id asks for the whole state, a reconnect starts the count again', () => {
  const m = loadedModel();
  assert.equal(Model.received(m, { event: 'totals', passed: 1 }, 1), 'render');
  assert.equal(Model.received(m, { event: 'totals', passed: 2 }, 2), 'render');
  assert.equal(Model.received(m, { event: 'totals', passed: 4 }, 4), 'reload');
  assert.equal(Model.opened(m), 'reload');
  assert.equal(Model.received(m, { event: 'totals', passed: 9 }, 9), 'render');
  assert.equal(Model.received(m, { event: 'totals' }, Number('')), 'reload', 'an event without an id');
});

test('events that come during a load are applied after it, only those newer than the state', () => {
  const m = Model.create();
  Model.opened(m);
  assert.equal(Model.loadWanted(m), true);
  // Events 5 and 6 come while the state loads; it was taken after event 7, which the stream
  // brings only after the state.
  const totals = (passed, id) => Model.received(m, { event: 'totals', passed }, id);
  assert.deepEqual([totals(5, 5), totals(6, 6)], ['none', 'none']);
  const state = station();
  state.totals = { passed: 7 };
  assert.equal(Model.loaded(m, state, 7), 'render');
  assert.equal(m.state.totals.passed, 7, 'an event older than the state undid it');
  assert.equal(totals(7, 7), 'none');
  // During the next load the stream runs ahead: event 8 is newer than that state and is applied.
  assert.equal(Model.loadWanted(m), true);
  assert.equal(Model.received(m, { event: 'job-ended', board: 1, slot: 0, outcome: 'passed' }, 8), 'none');
  const next = station();
  next.totals = { passed: 7 };
  assert.equal(Model.loaded(m, next, 7), 'refresh');
  assert.equal(Model.boardOf(m.state, 1).state, 'passed');
  assert.equal(totals(8, 9), 'render');
  assert.equal(m.state.totals.passed, 8);
});

test('a load wanted while one is on its way follows it', () => {
  const m = Model.create();
  assert.equal(Model.loadWanted(m), true);
  assert.equal(Model.loadWanted(m), false);
  assert.equal(Model.loaded(m, station(), 0), 'reload');
  assert.equal(Model.loadWanted(m), true);
  assert.equal(Model.loaded(m, station(), 0), 'render');
  Model.loadWanted(m);
  Model.loadFailed(m);
  assert.equal(Model.loadWanted(m), true, 'a failed load leaves none on its way');
});

test('the results keep one line per board, the last 50', () => {
  const m = loadedModel();
  m.state.slots = 1;
  for (let board = 10; board < 70; board++) {
    const id = 3 * (board - 10);
    Model.received(m, { event: 'board-arrived', board, instance: board, hw_id: 'B' + board }, id + 1);
    Model.received(m, { event: 'job-started', board, slot: 0 }, id + 2);
    Model.received(m, { event: 'job-ended', board, slot: 0, outcome: 'passed' }, id + 3);
  }
  Model.apply(m, { event: 'job-ended', board: 69, slot: 0, outcome: 'passed', message: 'again' });
  assert.equal(m.state.recent.length, Model.RECENT_MOST);
  assert.deepEqual([m.state.recent[0].board, m.state.recent.at(-1).board, m.state.recent.at(-1).message], [20, 69, 'again']);
});

test('a skipped board is told, the last three', () => {
  const m = loadedModel();
  for (let board = 1; board <= 5; board++) {
    Model.received(m, { event: 'board-skipped', board, reason: 'does not match the package' }, board);
  }
  assert.deepEqual(m.skipped.map((k) => k.board), [3, 4, 5]);
});
