// How the dashboard keeps the station's state current: the state loaded from /api/state, then
// each event of /events applied to it in the order of its id. No drawing and no network here:
// app.js hands over what arrives and does what the answer says:
//   'render'   something changed: draw it
//   'refresh'  drawn, but what the station counts itself (the chart, the results) is to be fetched
//   'reload'   the event cannot be placed, or events were missed: load the whole state again
//   'none'     nothing to do
'use strict';

globalThis.StationModel = (function model() {
  const RECENT_MOST = 50;

  function create() {
    return {
      state: null,      // the station's state, as loaded and then kept current
      seen: 0,          // id of the last event the state holds
      lastId: 0,        // id of the last event the stream brought
      loading: false,   // a load of the whole state is on its way
      loadAgain: false, // ... and another is wanted after it
      pending: [],      // events that came during a load: { ev, id }
      skipped: [],      // the last boards the station passed over, and why
      ended: false,     // the station said it has ended
      synced: false,    // the state has loaded since the stream last opened
    };
  }

  function boardOf(state, number) {
    return (state.boards || []).find((b) => b.board === number);
  }

  function withoutEventFields(ev) {
    const copy = Object.assign({}, ev);
    delete copy.event;
    delete copy.time;
    return copy;
  }

  // Applies one event to the state: 'placed', 'refresh' or 'reload'.
  function apply(m, ev) {
    const s = m.state;
    s.boards = s.boards || [];
    s.slot_boards = s.slot_boards || [];
    switch (ev.event) {
      case 'station-started':
        m.ended = false;
        m.skipped = [];
        return 'reload';  // a new run: everything changes
      case 'board-arrived': {
        let b = boardOf(s, ev.board);
        if (!b) {
          b = { board: ev.board, slot: null, state: 'waiting', phase: '', bank: null, percent: 0, started: null,
            ended: null, elapsed: 0, exit_code: null, step: '', message: '' };
          s.boards.push(b);
        }
        Object.assign(b, { instance: ev.instance, hw_id: ev.hw_id, path: ev.path });
        return 'placed';
      }
      case 'board-skipped':
        m.skipped = m.skipped.filter((k) => k.board !== ev.board).concat([{ board: ev.board, reason: ev.reason }]).slice(-3);
        return 'placed';
      case 'job-started': {
        const b = boardOf(s, ev.board);
        if (!b || !Number.isInteger(ev.slot) || ev.slot < 0 || ev.slot >= (s.slots || 0)) return 'reload';
        Object.assign(b, { slot: ev.slot, state: 'running', phase: '', bank: null, percent: 0, started: ev.time,
          ended: null, elapsed: 0, exit_code: null, step: '', message: '', proof: null });
        while (s.slot_boards.length < s.slots) s.slot_boards.push(null);
        s.slot_boards[ev.slot] = ev.board;
        return 'placed';
      }
      case 'job-progress': {
        const b = boardOf(s, ev.board);
        if (!b || b.slot !== ev.slot || b.state !== 'running') return 'reload';
        Object.assign(b, { phase: ev.phase, bank: ev.bank, percent: ev.percent });
        return 'placed';
      }
      case 'job-ended': {
        const b = boardOf(s, ev.board);
        if (!b) return 'reload';
        Object.assign(b, { state: ev.outcome, exit_code: ev.exit_code, step: ev.step || '', message: ev.message || '',
          proof: ev.proof || null, ended: ev.time, elapsed: ev.seconds });
        s.recent = (s.recent || []).filter((r) => r.board !== ev.board);
        s.recent.push({ board: ev.board, instance: ev.instance, hw_id: b.hw_id, outcome: ev.outcome,
          exit_code: ev.exit_code, step: ev.step || '', message: ev.message || '', proof: ev.proof || null,
          started: b.started, ended: ev.time, seconds: ev.seconds });
        s.recent.splice(0, Math.max(0, s.recent.length - RECENT_MOST));
        return 'refresh';  // the chart's intervals are the station's to count
      }
      case 'job-retrying': {
        // Its hub was busy: the board waits in its slot to be tried again.
        const b = boardOf(s, ev.board);
        if (!b) return 'reload';
        Object.assign(b, { state: 'waiting', phase: '', bank: null, percent: 0, message: ev.message || '' });
        return 'placed';
      }
      case 'board-left':
        return 'refresh';
      case 'totals':
        s.totals = withoutEventFields(ev);
        return 'placed';
      case 'station-stopping':
        s.stopping = true;
        s.stopping_reason = ev.reason;
        return 'placed';
      case 'station-ended':
        if (ev.totals) s.totals = ev.totals;
        s.stopping = true;
        m.ended = true;
        return 'placed';
      default:
        return 'reload';
    }
  }

  // The stream opened, the first time or again: what came before it is unknown.
  function opened(m) {
    m.lastId = 0;
    m.synced = false;
    return 'reload';
  }

  // Whether the page follows the station live over an open stream: only once the state it
  // applies the events to has loaded since the stream opened. Before that it shows what it had,
  // or nothing, and is still connecting.
  function live(m) {
    return m.synced;
  }

  // An event came with its id.
  function received(m, ev, id) {
    if (!Number.isInteger(id) || id <= 0) return 'reload';
    const gap = m.lastId > 0 && id !== m.lastId + 1;
    m.lastId = id;
    if (!m.state || m.loading) {
      m.pending.push({ ev, id });
      return gap ? 'reload' : 'none';
    }
    if (gap) return 'reload';
    if (id <= m.seen) return 'none';  // the loaded state holds it already
    m.seen = id;
    const result = apply(m, ev);
    return result === 'placed' ? 'render' : result;
  }

  // A load of the whole state is wanted: true when it is to start now, false when one is on its
  // way already (another then follows it).
  function loadWanted(m) {
    if (m.loading) {
      m.loadAgain = true;
      return false;
    }
    m.loading = true;
    return true;
  }

  // The state came, taken when event `seen` was the last one sent. The events that came during
  // the load and are newer are applied to it, in order.
  function loaded(m, state, seen) {
    m.state = state;
    m.seen = seen;
    m.loading = false;
    m.synced = true;
    let result = m.loadAgain ? 'reload' : 'render';
    m.loadAgain = false;
    const pending = m.pending;
    m.pending = [];
    for (const { ev, id } of pending) {
      if (id <= m.seen) continue;
      m.seen = id;
      const r = apply(m, ev);
      if (r === 'reload' || (r === 'refresh' && result === 'render')) result = r;
    }
    return result;
  }

  function loadFailed(m) {
    m.loading = false;
    m.loadAgain = false;
  }

  return { RECENT_MOST, create, boardOf, apply, opened, live, received, loadWanted, loaded, loadFailed };
}());
