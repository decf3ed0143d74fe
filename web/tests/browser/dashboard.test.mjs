// The station's dashboard in a real browser: the installed Chromium, headless, driven over the
// DevTools protocol by playwright-core.
//
// It starts a station (any command that prints "dashboard: http://HOST:PORT/" and then runs
// its boards), opens the page and checks what a person at the bench would see: a tile per slot,
// states that change as the jobs run, the failed tile with its step and message, totals and chart
// that end at the expected counts, a board identifier made of markup shown as plain text (and no
// script of it run), and the same state after a reload in the middle of the run. It saves a
// screenshot while boards run and one at the end.
//
//   node dashboard.test.mjs [options] -- COMMAND [ARG...]
//   TOLVAR_DASHBOARD_COMMAND='tolvar station pkg.tvp --web 127.0.0.1:0' node dashboard.test.mjs
//
//   --chromium PATH   the browser (default: $CHROMIUM, else chromium on PATH)
//   --out DIR         where the screenshots go (default: the working directory)
//   --slots N         tiles expected (default 8)
//   --passed N        boards passed at the end (default 7)
//   --failed N        boards failed at the end (default 1)
//   --hostile TEXT    the identifier that must show as text (default "<img src=x onerror=alert(1)>")
//   --timeout S       longest wait for any one step (default 60)

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

function parseArguments(argv) {
  const options = {
    chromium: process.env.CHROMIUM || '',
    out: process.cwd(),
    slots: 8,
    passed: 7,
    failed: 1,
    hostile: '<img src=x onerror=alert(1)>',
    timeout: 60,
    command: [],
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      options.command = argv.slice(i + 1);
      break;
    }
    const value = argv[++i];
    if (value === undefined) throw new Error(`${arg}: a value is missing`);
    switch (arg) {
      case '--chromium': options.chromium = value; break;
      case '--out': options.out = value; break;
      case '--slots': options.slots = Number(value); break;
      case '--passed': options.passed = Number(value); break;
      case '--failed': options.failed = Number(value); break;
      case '--hostile': options.hostile = value; break;
      case '--timeout': options.timeout = Number(value); break;
      default: throw new Error(`${arg}: unknown option`);
    }
  }
  if (options.command.length === 0 && process.env.TOLVAR_DASHBOARD_COMMAND) {
    options.command = ['sh', '-c', process.env.TOLVAR_DASHBOARD_COMMAND];
  }
  if (options.command.length === 0) {
    throw new Error('no station to test: give its command after --, or in TOLVAR_DASHBOARD_COMMAND');
  }
  if (!options.chromium) {
    try {
      options.chromium = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
        .toString().trim();
    } catch {
      throw new Error('no chromium on PATH: install it (Debian: apt-get install chromium) or give --chromium');
    }
  }
  return options;
}

const options = parseArguments(process.argv.slice(2));
const waitMs = options.timeout * 1000;

/// Starts the station in a process group of its own (its jobs run as children) and resolves
/// with the dashboard's URL once it prints it.
function startStation() {
  const child = spawn(options.command[0], options.command.slice(1), {
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const output = [];
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "dashboard: URL" line within ${options.timeout} s:\n${output.join('')}`)), waitMs);
    const look = (chunk) => {
      output.push(chunk.toString());
      const found = /dashboard: (http:\/\/\S+)/.exec(output.join(''));
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the station ended (${signal || code}) before it printed its dashboard:\n${output.join('')}`));
    });
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    try { process.kill(-child.pid, 'SIGINT'); } catch { /* gone already */ }
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 10000);
    await ended;
    clearTimeout(timer);
  };
  return { url, stop, output };
}

/// What the page shows, read from the page itself.
async function readPage(page) {
  return page.evaluate(() => {
    const text = (root, selector) => {
      const node = root.querySelector(selector);
      return node && !node.hidden ? node.textContent : '';
    };
    const tiles = [...document.querySelectorAll('#slots .tile')].map((tile) => ({
      slot: Number(tile.dataset.slot),
      board: tile.dataset.board,
      state: tile.dataset.state,
      word: text(tile, '.word'),
      symbol: text(tile, '.symbol'),
      ident: text(tile, '.ident'),
      step: text(tile, '.step'),
      message: text(tile, '.message'),
      bar: !tile.querySelector('.bar').hidden,
    }));
    const count = (id) => Number(document.getElementById(id).textContent);
    const chart = document.getElementById('chart');
    return {
      link: document.getElementById('link').dataset.link,
      tiles,
      passed: count('total-passed'),
      failed: count('total-failed'),
      chartPassed: Number(chart.dataset.passed),
      chartFailed: Number(chart.dataset.failed),
      legend: document.getElementById('chart-legend').textContent,
      recent: [...document.querySelectorAll('#recent tbody tr')].map((r) => ({
        outcome: r.dataset.outcome, text: r.textContent, ident: r.querySelector('.ident').textContent,
      })),
      images: document.querySelectorAll('img').length,
    };
  });
}

/// Polls the page until `check` holds for what it shows; returns that view.
async function waitForView(page, what, check) {
  const deadline = Date.now() + waitMs;
  let last;
  for (;;) {
    last = await readPage(page);
    // 'live' only over the station's state: never over an empty page.
    if (last.link === 'live') assert.equal(last.tiles.length, options.slots, 'live before the state was drawn');
    if (check(last)) return last;
    if (Date.now() > deadline) {
      assert.fail(`the page never showed ${what} within ${options.timeout} s; it showed:\n${JSON.stringify(last, null, 1)}`);
    }
    await page.waitForTimeout(100);
  }
}

const terminal = new Set(['passed', 'failed', 'unplugged', 'interrupted']);

test('the dashboard follows a station run in the browser', { timeout: 10 * waitMs }, async () => {
  mkdirSync(options.out, { recursive: true });
  const station = startStation();
  let browser;
  try {
    const url = await station.url;
    const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
    browser = await chromium.launch({
      executablePath: options.chromium,
      headless: true,
      // Chromium's sandbox needs a user other than root.
      chromiumSandbox: !asRoot,
      // No connections of its own: this machine has no network beyond the station.
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    const dialogs = [];
    const problems = [];
    page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
    page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
    page.on('console', (message) => { if (message.type() === 'error') problems.push(`console: ${message.text()}`); });

    await page.goto(url);
    let view = await waitForView(page, `${options.slots} tiles, live`,
      (v) => v.tiles.length === options.slots && v.link === 'live');

    // Boards run: a tile turns blue with its bar, while the page stays as it was loaded.
    view = await waitForView(page, 'a running board', (v) => v.tiles.some((t) => t.state === 'running' && t.bar));
    const seen = view.tiles.map((t) => new Set([t.state]));
    await page.screenshot({ path: path.join(options.out, 'dashboard-running.png'), fullPage: true });

    // Mid-run: some boards done, some still running. A reload shows the same.
    view = await waitForView(page, 'boards done and boards running', (v) => {
      v.tiles.forEach((t, i) => seen[i].add(t.state));
      return v.tiles.some((t) => terminal.has(t.state)) && v.tiles.some((t) => t.state === 'running');
    });
    const before = view.tiles.filter((t) => terminal.has(t.state));
    await page.reload();
    const after = await waitForView(page, 'the state again after the reload',
      (v) => v.tiles.length === options.slots && v.link === 'live' && v.tiles.some((t) => t.state !== 'idle'));
    for (const t of before) {
      const again = after.tiles[t.slot];
      assert.deepEqual({ board: again.board, state: again.state, word: again.word, ident: again.ident, message: again.message },
        { board: t.board, state: t.state, word: t.word, ident: t.ident, message: t.message },
        `slot ${t.slot} shows something else after the reload`);
    }
    // What the reloaded page shows in each slot is what the station says is there.
    const slotBoards = await page.evaluate(async () => (await (await fetch('/api/state')).json()).slot_boards);
    for (const t of after.tiles.filter((tile) => tile.board !== '')) {
      assert.equal(t.board, String(slotBoards[t.slot]), `slot ${t.slot} shows a board the station does not have there`);
    }

    // The end: every board done, the counts in the totals and in the chart.
    view = await waitForView(page, `${options.passed} passed and ${options.failed} failed`, (v) => {
      v.tiles.forEach((t, i) => seen[i].add(t.state));
      return v.passed === options.passed && v.failed === options.failed && v.chartPassed === options.passed &&
        v.chartFailed === options.failed && !v.tiles.some((t) => t.state === 'running');
    });
    assert.ok(seen.some((states) => states.has('running') && states.has('passed')),
      'no tile was seen to change from running to passed while the page was open');
    assert.match(view.legend, new RegExp(`✓ ${options.passed} passed`));
    assert.match(view.legend, new RegExp(`✗ ${options.failed} failed`));

    // The failed tile: red, its symbol and word, the step and the message the station gave.
    const failed = view.tiles.filter((t) => t.state === 'failed');
    assert.equal(failed.length, options.failed, 'failed tiles');
    const state = await page.evaluate(async () => (await fetch('/api/state')).json());
    for (const t of failed) {
      const board = state.boards.find((b) => String(b.board) === t.board);
      assert.ok(board, `the failed tile's board ${t.board} is not in the station's state`);
      assert.equal(t.word, 'failed');
      assert.equal(t.symbol, '✗');
      assert.ok(board.message, 'the station gave the failed board no message');
      assert.equal(t.message, board.message);
      if (board.step) assert.match(t.step, new RegExp(board.step.replace(/-/g, ' ')));
    }
    for (const t of view.tiles.filter((t) => t.state === 'passed')) {
      assert.equal(t.word, 'passed');
      assert.equal(t.symbol, '✓');
    }

    // Markup in an identifier is text: shown as its characters, no element made of it, no alert.
    assert.ok(view.tiles.some((t) => t.ident === options.hostile), `no tile shows ${options.hostile} as text`);
    assert.ok(view.recent.some((r) => r.ident === options.hostile), `the results do not show ${options.hostile} as text`);
    assert.equal(view.images, 0, 'an element was made of a device text');
    assert.deepEqual(dialogs, [], 'a dialog opened: a device text ran as script');

    // The last results: every board, newest first, the failure with its message.
    assert.equal(view.recent.length, options.passed + options.failed, 'rows of the last results');
    for (const t of failed) {
      assert.ok(view.recent.some((r) => r.outcome === 'failed' && r.text.includes(t.message)), 'the failure is not in the results');
    }

    await page.screenshot({ path: path.join(options.out, 'dashboard-end.png'), fullPage: true });
    assert.deepEqual(problems, [], 'the page reported errors (a blocked script or style shows here too)');
  } finally {
    if (browser) await browser.close();
    await station.stop();
  }
});
