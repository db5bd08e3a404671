// The admin page under a slow processor: Chromium with its CPU throttled 4x
// (DevTools' Emulation.setCPUThrottlingRate), as an appliance's browser is
// slower than a desktop's. For 1,000 and 10,000 stored rules, each page
// given (the page of this tree, and any earlier one taken from git):
//  - ready: from navigation start until the rows are drawn with their state
//    (by the host, in the page it serves, or by the page's scripts);
//  - live: from navigation start until the page's scripts have drawn the
//    rows themselves, their controls working;
//  - sort: a click on a column's sort button until the next frame is drawn;
//  - search: the search box's text changed (to "rule-0005", which 100 of
//    1,000 rules and 1,100 of 10,000 hold, and cleared again), until the
//    next frame;
//  - poll: the bytes of the background status answer when nothing changed.
// The rules are stopped: the page draws them the same way, and a status
// answer's size when nothing changed does not depend on their state (what
// changed is sent, and a rule at rest changes nothing).
// Prints Markdown.
//   node bench/page_bench.js BINDIR MODDIR [--before REV] [--quick]
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.dirname(__dirname);
const { chromium } = require(path.join(ROOT, 'tests', 'browser', 'node_modules', 'playwright-core'));
const { startHost: startBenchHost } = require('./bench_host.js');

const args = process.argv.slice(2);
const [bindir, moddir] = args;
const quick = args.includes('--quick');
const beforeAt = args.indexOf('--before');
const beforeRev = beforeAt >= 0 ? args[beforeAt + 1] : null;
const SIZES = (process.env.PAGE_BENCH_SIZES || '1000,10000').split(',').map(Number);
const LOADS = quick ? 2 : 5;
const CLICKS = quick ? 3 : 7;
const THROTTLE = 4;

// Reconciling 10,000 stored rules at start takes the host a while. Without
// a token: only then does the host write its first rows into the page,
// which is what is measured here.
function startHost(dir, pageDir) {
  const extra = ['--no-token', ...(pageDir ? ['--page-dir', pageDir] : [])];
  return startBenchHost(bindir, moddir, dir, extra, 180000);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The page's files at git revision `rev`, in a folder of their own.
function pageAt(rev, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const listed = spawnSync('git', ['-C', ROOT, 'ls-tree', '--name-only', rev + ':platform/host/page/']);
  if (listed.status !== 0) throw new Error('git ls-tree ' + rev + ': ' + listed.stderr);
  for (const file of String(listed.stdout).split('\n').filter(Boolean)) {
    const shown = spawnSync('git', ['-C', ROOT, 'show', rev + ':platform/host/page/' + file]);
    if (shown.status !== 0) throw new Error('git show ' + rev + ':' + file + ': ' + shown.stderr);
    fs.writeFileSync(path.join(dir, file), shown.stdout);
  }
  return dir;
}

// Ready: the rows drawn (the page's first page of them), each with its
// state, and the count saying how many rules there are; live: the page's
// scripts have drawn the table themselves (its controls work), which the
// table body says by losing its aria-busy (a page without it is live when
// ready). Both are watched from a script the page runs before its own, at
// each frame, and reported on the console: polling from outside would run
// the automation's own script in the page while it starts, and the count
// text is given, not formatted in the page, so that no Intl start-up of
// the benchmark's is paid in the page's time.
function watchStart(page, n) {
  const got = { ready: null, live: null };
  const done = new Promise((resolve) => {
    page.on('console', (m) => {
      const [word, at] = m.text().split(' ');
      if (word === 'qarn-ready') got.ready = Number(at);
      if (word === 'qarn-live') got.live = Number(at);
      if (got.ready !== null && got.live !== null) resolve(got);
    });
  });
  return page.addInitScript((count) => {
    let ready = false;
    const check = () => {
      const shown = document.getElementById('count');
      const rows = document.querySelectorAll('#rule-rows tr[data-name]');
      if (!ready && shown !== null && shown.textContent.includes(count) && rows.length > 0 &&
          [...rows].every((row) => row.dataset.state && row.dataset.state !== 'unknown')) {
        ready = true;
        console.log('qarn-ready ' + performance.now());
      }
      if (ready && !document.getElementById('rule-rows').hasAttribute('aria-busy')) {
        console.log('qarn-live ' + performance.now());
      } else {
        requestAnimationFrame(check);
      }
    };
    requestAnimationFrame(check);
  }, n.toLocaleString('en')).then(() => ({ done }));
}

// Runs `action` in the page; the time until the next frame is drawn.
function untilFrame(page, action) {
  return page.evaluate(async (which) => {
    const start = performance.now();
    if (which.startsWith('sort:')) {
      document.querySelector('th[data-sort="' + which.slice(5) + '"] button').click();
    } else {
      const search = document.getElementById('search');
      search.value = which.slice(7);
      search.dispatchEvent(new Event('input', { bubbles: true }));
    }
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  }, action);
}

async function measure(browser, url, n) {
  const result = { ready: [], live: [], sort: [], key: [], clear: [], poll: null, height: 0 };
  for (let i = 0; i < LOADS; i++) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: THROTTLE });
    const polls = [];
    page.on('response', async (response) => {
      const request = response.request();
      if (request.method() !== 'POST' || !request.postData().includes('"status"')) return;
      try { polls.push((await response.body()).length); } catch (e) { /* page closed */ }
    });
    const started = await watchStart(page, n);
    await page.goto(url, { waitUntil: 'commit' });
    let timer;
    const { ready, live } = await Promise.race([started.done, new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error('not ready in 120 s')), 120000);
    })]);
    clearTimeout(timer);
    result.ready.push(ready);
    result.live.push(live);
    if (i === 0) {
      result.height = await page.evaluate(() => document.documentElement.scrollHeight);
      for (let c = 0; c < CLICKS; c++) {
        result.sort.push(await untilFrame(page, 'sort:port'));
        result.key.push(await untilFrame(page, 'search:rule-0005'));
        result.clear.push(await untilFrame(page, 'search:'));
      }
      // Two background polls with nothing changed: the last one's size.
      const seen = polls.length;
      await page.waitForFunction(() => true, null, { timeout: 1000 }).catch(() => {});
      const deadline = Date.now() + 15000;
      while (polls.length < seen + 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
      result.poll = polls[polls.length - 1];
    }
    await page.close();
  }
  return result;
}

async function main() {
  const scratch = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(),
                                           'qarn-page-bench-'));
  const variants = [];
  if (beforeRev) variants.push({ label: 'before (' + beforeRev + ')', pageDir: pageAt(beforeRev, path.join(scratch, 'before')) });
  variants.push({ label: 'this tree', pageDir: null });
  const browser = await chromium.launch({
    executablePath: ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p)),
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const rows = [];
  try {
    for (const n of SIZES) {
      const dir = path.join(scratch, 'store-' + n);
      fs.mkdirSync(path.join(dir, 'share'), { recursive: true });
      const filled = spawnSync(path.join(bindir, 'qarn-bench-fill'),
                               [path.join(dir, 'rules.db'), path.join(dir, 'share'), String(n)]);
      if (filled.status !== 0) throw new Error('qarn-bench-fill: ' + filled.stderr);
      for (const v of variants) {
        const host = await startHost(dir, v.pageDir);
        try {
          const r = await measure(browser, host.url, n);
          rows.push({ n, label: v.label, r });
          console.error(n + ' ' + v.label + ': ' + JSON.stringify(r));
        } finally {
          host.child.kill('SIGTERM');
          await host.exited;
        }
      }
    }
  } finally {
    await browser.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  const ms = (v) => Math.round(v) + ' ms';
  const lines = [
    '| rules | page | ready | live | sort | search key | clear search | poll, nothing changed | page height |',
    '|---|---|---|---|---|---|---|---|---|',
  ];
  for (const { n, label, r } of rows) {
    lines.push('| ' + n.toLocaleString('en') + ' | ' + label + ' | ' + ms(median(r.ready)) + ' | ' +
               ms(median(r.live)) + ' | ' +
               ms(median(r.sort)) + ' | ' + ms(median(r.key)) + ' | ' + ms(median(r.clear)) + ' | ' +
               (r.poll === null ? '?' : r.poll.toLocaleString('en') + ' B') + ' | ' +
               r.height.toLocaleString('en') + ' px |');
  }
  console.log(lines.join('\n'));
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
