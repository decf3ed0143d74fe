// The station's dashboard: it draws the state that model.js keeps, loads the state from
// /api/state and follows the station's events on /events. After a gap (a reconnect, an event it
// cannot place, an event id that skips) it loads the whole state again.
//
// Every text that comes from the station or a device (identifiers, paths, messages) reaches the
// page through textContent, never as markup.
'use strict';

(function dashboard() {
  const Model = globalThis.StationModel;
  const RECENT_MOST = Model.RECENT_MOST;
  const SVG = 'http://www.w3.org/2000/svg';

  // What each state looks like: a symbol and a word besides the colour of its tile.
  const LOOKS = {
    idle: { symbol: '○', word: 'idle' },
    waiting: { symbol: '…', word: 'waiting' },
    running: { symbol: '▶', word: 'running' },
    passed: { symbol: '✓', word: 'passed' },
    failed: { symbol: '✗', word: 'failed' },
    unplugged: { symbol: '⚠', word: 'unplugged' },
    interrupted: { symbol: '■', word: 'interrupted' },
  };
  function look(state) {
    return LOOKS[state] || { symbol: '?', word: String(state || 'unknown') };
  }

  const model = Model.create();
  const view = {
    clockOffset: 0,       // station clock minus this browser's, in ms
    streamOpen: false,    // the event stream is open
    refreshTimer: 0,
    renderQueued: false,
    tiles: [],
    chartKey: null,       // what the chart and the results were last drawn from
    recentKey: null,
  };

  // --- small helpers ---------------------------------------------------------------------------

  function $(id) { return document.getElementById(id); }

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function svg(tag, attributes) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
    return node;
  }

  function setText(node, text) {
    const value = text === undefined || text === null ? '' : String(text);
    if (node.textContent !== value) node.textContent = value;
  }

  function show(node, visible) { node.hidden = !visible; }

  function stationNow() { return Date.now() + view.clockOffset; }

  function clockTime(iso) {
    const t = Date.parse(iso);
    if (Number.isNaN(t)) return '';
    return new Date(t).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  }

  function duration(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
    if (seconds < 60) return seconds.toFixed(seconds < 10 ? 1 : 0) + ' s';
    const m = Math.floor(seconds / 60);
    const s = Math.floor(seconds % 60);
    return m + ' min ' + String(s).padStart(2, '0') + ' s';
  }

  function interval(seconds) {
    if (seconds % 3600 === 0) return seconds === 3600 ? 'hour' : seconds / 3600 + ' hours';
    if (seconds % 60 === 0) return seconds === 60 ? 'minute' : seconds / 60 + ' minutes';
    return seconds + ' s';
  }

  function words(text) { return String(text || '').replace(/-/g, ' '); }

  // --- the state -------------------------------------------------------------------------------

  function act(what) {
    if (what === 'reload') {
      loadState();
    } else if (what === 'refresh') {
      refreshSoon();
      queueRender();
    } else if (what === 'render') {
      queueRender();
    }
  }

  function receive(message) {
    let ev;
    try {
      ev = JSON.parse(message.data);
    } catch (e) {
      loadState();
      return;
    }
    act(Model.received(model, ev, Number(message.lastEventId)));
  }

  function loadState() {
    if (!Model.loadWanted(model)) return;
    clearTimeout(view.refreshTimer);
    view.refreshTimer = 0;
    let seen = 0;
    fetch('/api/state', { cache: 'no-store', headers: { Accept: 'application/json' } })
      .then((response) => {
        if (!response.ok) throw new Error('the station answered ' + response.status);
        seen = Number(response.headers.get('X-Station-Event-Id')) || 0;
        return response.json();
      })
      .then((state) => {
        const now = Date.parse(state.now);
        view.clockOffset = Number.isNaN(now) ? 0 : now - Date.now();
        const what = Model.loaded(model, state, seen);
        queueRender();
        act(what);
      })
      .catch(() => {
        Model.loadFailed(model);
        setTimeout(loadState, 2000);
      });
  }

  function refreshSoon() {
    if (view.refreshTimer) return;
    view.refreshTimer = setTimeout(() => {
      view.refreshTimer = 0;
      loadState();
    }, 400);
  }

  // --- the connection --------------------------------------------------------------------------

  function setLink(state, text) {
    const link = $('link');
    link.dataset.link = state;
    setText($('link-text'), text);
  }

  // An open stream is 'live' only once the state it follows has loaded and is drawn.
  function showOpenLink() {
    if (!view.streamOpen) return;
    if (Model.live(model)) setLink('live', 'live');
    else setLink('connecting', 'loading the station…');
  }

  function connect() {
    const events = new EventSource('/events');
    events.onopen = () => {
      view.streamOpen = true;
      act(Model.opened(model));
      showOpenLink();
    };
    events.onmessage = receive;
    events.onerror = () => {
      view.streamOpen = false;
      if (events.readyState === EventSource.CLOSED) {
        // Refused (the station is gone, or too many browsers follow it): try again later.
        setLink('lost', model.ended ? 'station ended' : 'connection lost');
        events.close();
        setTimeout(connect, 5000);
      } else {
        setLink(model.ended ? 'lost' : 'reconnecting', model.ended ? 'station ended' : 'reconnecting…');
      }
    };
  }

  // --- drawing ---------------------------------------------------------------------------------

  function queueRender() {
    if (view.renderQueued) return;
    view.renderQueued = true;
    requestAnimationFrame(() => {
      view.renderQueued = false;
      render();
    });
  }

  function render() {
    const s = model.state;
    if (!s) return;
    renderHeader(s);
    renderTotals(s.totals || {});
    renderQueue(s);
    renderSlots(s);
    showOpenLink();  // 'live' in the same frame as the state it follows
    // The chart and the results change only when a board finishes: drawn again only then.
    const chartKey = JSON.stringify(s.chart || []);
    if (chartKey !== view.chartKey) {
      view.chartKey = chartKey;
      renderChart(s.chart || []);
    }
    const recentKey = JSON.stringify(s.recent || []);
    if (recentKey !== view.recentKey) {
      view.recentKey = recentKey;
      renderRecent(s.recent || []);
    }
  }

  function renderHeader(s) {
    const p = s.package || {};
    const name = [p.name, p.version].filter(Boolean).join(' ');
    setText($('package'), name || 'Station');
    document.title = (name ? name + ' – ' : '') + 'station dashboard';
    const parts = [];
    if (s.slots) parts.push(s.slots + ' slots');
    if (s.started) parts.push('started ' + clockTime(s.started));
    setText($('run'), parts.join(' · '));
    const notice = $('notice');
    if (model.ended) {
      setText(notice, 'The station has ended.');
    } else if (s.stopping) {
      setText(notice, 'Stopping: no new boards are taken; running jobs finish.' +
        (s.stopping_reason ? ' (' + s.stopping_reason + ')' : ''));
    }
    show(notice, Boolean(model.ended || s.stopping));
  }

  function renderTotals(t) {
    for (const key of ['passed', 'failed', 'unplugged', 'interrupted', 'running', 'waiting']) {
      setText($('total-' + key), typeof t[key] === 'number' ? t[key] : 0);
    }
    // The yield and the pace count the boards whose job ended: before the first there is none.
    const ended = ['passed', 'failed', 'unplugged'].some((key) => t[key] > 0);
    setText($('total-yield'), ended && typeof t.yield === 'number' ? (t.yield * 100).toFixed(1) + '%' : '–');
    setText($('total-pace'), ended && typeof t.boards_per_hour === 'number' ? Math.round(t.boards_per_hour) : '–');
  }

  function renderQueue(s) {
    const lines = [];
    const waiting = (s.boards || []).filter((b) => b.state === 'waiting');
    if (waiting.length) {
      lines.push('Waiting for a slot: ' + waiting.map((b) => 'board ' + b.board + ' (' + (b.hw_id || 'no identifier') + ')').join(', '));
    }
    for (const k of model.skipped) lines.push('Board ' + k.board + ' skipped: ' + (k.reason || 'no reason given'));
    const queue = $('queue');
    setText(queue, lines.join(' · '));
    show(queue, lines.length > 0);
  }

  // A tile's parts, each kept by its name for the updates.
  function makeTile() {
    const t = { tile: make('article', 'tile') };
    const part = (parent, name, tag) => {
      t[name] = make(tag, name);
      parent.append(t[name]);
      return t[name];
    };
    const head = part(t.tile, 'head', 'div');
    part(head, 'slot', 'span');
    part(head, 'board', 'span');
    const status = part(t.tile, 'status', 'div');
    part(status, 'symbol', 'span').setAttribute('aria-hidden', 'true');
    part(status, 'word', 'span');
    part(t.tile, 'ident', 'div');
    part(t.tile, 'detail', 'div');
    const bar = part(t.tile, 'bar', 'div');
    part(bar, 'fill', 'div');
    part(bar, 'percent', 'span');
    const reason = part(t.tile, 'reason', 'div');
    part(reason, 'step', 'span');
    part(reason, 'message', 'span');
    return t;
  }

  function renderSlots(s) {
    const count = Math.max(0, s.slots || 0);
    const area = $('slots');
    while (view.tiles.length < count) {
      const t = makeTile();
      view.tiles.push(t);
      area.append(t.tile);
    }
    while (view.tiles.length > count) view.tiles.pop().tile.remove();
    const slotBoards = s.slot_boards || [];
    view.tiles.forEach((t, slot) => {
      const number = slotBoards[slot];
      const b = number === null || number === undefined ? null : Model.boardOf(s, number);
      renderTile(t, slot, b);
    });
  }

  function renderTile(t, slot, b) {
    const state = b ? (LOOKS[b.state] ? b.state : 'other') : 'idle';
    t.tile.dataset.state = state;
    t.tile.dataset.slot = slot;
    t.tile.dataset.board = b ? b.board : '';
    const l = look(b ? b.state : 'idle');
    setText(t.slot, 'Slot ' + slot);
    setText(t.board, b ? 'board ' + b.board + (b.instance !== undefined ? ' · hub ' + b.instance : '') : '');
    setText(t.symbol, l.symbol);
    setText(t.word, l.word);
    setText(t.ident, b ? b.hw_id || '' : 'no board yet');
    t.ident.title = b && b.path ? b.path : '';
    const running = state === 'running';
    const parts = [];
    if (b && running && b.phase) parts.push(words(b.phase));
    if (b && running && typeof b.bank === 'number') parts.push('bank ' + b.bank);
    if (b && !running && b.proof) parts.push(b.proof + ' proof');  // which proof its banks got
    if (b) parts.push(duration(elapsedOf(b)));
    setText(t.detail, parts.filter(Boolean).join(' · '));
    show(t.bar, running);
    if (running) {
      const pct = Math.max(0, Math.min(100, Number(b.percent) || 0));
      t.fill.style.width = pct + '%';
      setText(t.percent, Math.floor(pct) + ' %');
    }
    const failing = b && state !== 'running' && state !== 'passed' && (b.step || b.message);
    show(t.reason, Boolean(failing));
    setText(t.step, failing && b.step ? 'step: ' + words(b.step) : '');
    show(t.step, Boolean(failing && b.step));
    setText(t.message, failing ? b.message : '');
  }

  function elapsedOf(b) {
    if (b.state === 'running' && b.started) {
      const started = Date.parse(b.started);
      if (!Number.isNaN(started)) return Math.max(0, (stationNow() - started) / 1000);
    }
    return b.elapsed;
  }

  // Boards passed and failed per interval, passed at the foot of each bar, failed hatched on top.
  function renderChart(chart) {
    const box = $('chart');
    const width = 480;
    const height = 220;
    const pad = { left: 30, right: 6, top: 10, bottom: 26 };
    const plotW = width - pad.left - pad.right;
    const plotH = height - pad.top - pad.bottom;
    const most = Math.max(1, ...chart.map((c) => (c.passed || 0) + (c.failed || 0)));
    const step = Math.max(1, Math.ceil(most / 4));
    const top = Math.ceil(most / step) * step;

    const root = svg('svg', { viewBox: '0 0 ' + width + ' ' + height, role: 'img' });
    const defs = svg('defs');
    const hatch = svg('pattern', { id: 'hatch-failed', width: 8, height: 8, patternUnits: 'userSpaceOnUse',
      patternTransform: 'rotate(45)' });
    hatch.append(svg('rect', { width: 8, height: 8, fill: '#b8300a' }), svg('rect', { width: 3, height: 8, fill: '#ffffff', 'fill-opacity': 0.55 }));
    defs.append(hatch);
    root.append(defs);

    for (let v = 0; v <= top; v += step) {
      const y = pad.top + plotH - (v / top) * plotH;
      root.append(svg('line', { class: 'grid', x1: pad.left, x2: width - pad.right, y1: y, y2: y }));
      const label = svg('text', { x: pad.left - 6, y: y + 4, 'text-anchor': 'end' });
      label.textContent = String(v);
      root.append(label);
    }
    root.append(svg('line', { class: 'axis', x1: pad.left, x2: width - pad.right, y1: pad.top + plotH, y2: pad.top + plotH }));

    const slot = chart.length ? plotW / chart.length : plotW;
    const barW = Math.max(1, Math.min(48, slot * 0.7));
    const labelEvery = Math.max(1, Math.ceil(chart.length / 6));
    const seconds = chart.length ? chart[0].seconds : 0;
    const labelOf = (iso) => (seconds >= 60 ? clockTime(iso).slice(0, 5) : clockTime(iso));
    let passed = 0;
    let failed = 0;
    chart.forEach((c, i) => {
      const p = c.passed || 0;
      const f = c.failed || 0;
      passed += p;
      failed += f;
      const x = pad.left + i * slot + (slot - barW) / 2;
      const hp = (p / top) * plotH;
      const hf = (f / top) * plotH;
      const base = pad.top + plotH;
      const group = svg('g');
      const title = svg('title');
      title.textContent = clockTime(c.start) + ': ' + p + ' passed, ' + f + ' failed';
      group.append(title);
      if (p > 0) group.append(svg('rect', { class: 'bar-passed', x, y: base - hp, width: barW, height: hp }));
      if (f > 0) group.append(svg('rect', { class: 'bar-failed', x, y: base - hp - hf, width: barW, height: hf }));
      root.append(group);
      if (i % labelEvery === 0) {
        const label = svg('text', { x: x + barW / 2, y: height - 8, 'text-anchor': 'middle' });
        label.textContent = labelOf(c.start);
        root.append(label);
      }
    });
    root.setAttribute('aria-label', passed + ' passed and ' + failed + ' failed over ' + chart.length + ' intervals');
    box.dataset.passed = passed;
    box.dataset.failed = failed;
    box.replaceChildren(root);

    const legend = $('chart-legend');
    const keyed = (cls, text) => {
      const item = make('span', 'item');
      item.append(make('span', 'key ' + cls), document.createTextNode(text));
      return item;
    };
    legend.replaceChildren(keyed('passed', '✓ ' + passed + ' passed'), keyed('failed', '✗ ' + failed + ' failed'),
      make('span', 'item', seconds ? 'per ' + interval(seconds) : ''));
  }

  function renderRecent(recent) {
    const body = $('recent').tBodies[0];
    const rows = recent.slice(-RECENT_MOST).reverse().map((r) => {
      const row = make('tr');
      row.dataset.outcome = r.outcome;
      const l = look(r.outcome);
      const reason = make('td', 'reason');
      if (r.step) reason.append(make('span', 'step', words(r.step)));
      if (r.message) reason.append(document.createTextNode(r.message));
      row.append(make('td', 'time', clockTime(r.ended)), make('td', 'board', r.board), make('td', 'ident', r.hw_id),
        make('td', 'result', l.symbol + ' ' + l.word + (r.proof ? ' · ' + r.proof + ' proof' : '')),
        make('td', 'seconds', duration(r.seconds)), reason);
      return row;
    });
    body.replaceChildren(...rows);
    show($('recent-empty'), rows.length === 0);
  }

  // Running tiles count their seconds between events.
  setInterval(() => {
    if (!model.state) return;
    view.tiles.forEach((t) => {
      if (t.tile.dataset.state === 'running') queueRender();
    });
  }, 1000);

  // The chart's current interval moves on even when no board finishes.
  setInterval(() => {
    if (model.state && !model.loading && !model.ended) loadState();
  }, 30000);

  connect();
}());
