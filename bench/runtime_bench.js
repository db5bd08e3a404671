// The runtime view and the admin page, measured against their goals:
//  - "status" of 100 running rules over HTTP, one request after another on
//    a kept-alive connection (goal: under 5 ms a request, so that the page's
//    poll every 2 s costs nothing), and GET /metrics of the same host (goal:
//    under 5 ms a scrape; left out against a host without it);
//  - the admin page ready in headless Chromium with 1,000 rules, the state
//    column filled (goal: under 300 ms from navigation).
// Writes the report's section as Markdown to OUT. --status-only measures
// status and /metrics alone (for an older build, to compare).
//   node bench/runtime_bench.js BINDIR MODDIR OUT [--quick] [--status-only]
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.dirname(__dirname);
const { freePort } = require(path.join(ROOT, 'tests', 'support', 'free_port.js'));
const { startHost: startBenchHost } = require('./bench_host.js');

const [bindir, moddir, out] = process.argv.slice(2, 5);
const quick = process.argv.includes('--quick');
const statusOnly = process.argv.includes('--status-only');
const RUNNING = 100;
const PAGE_RULES = 1000;
const STATUS_REQUESTS = quick ? 100 : 1000;
const PAGE_LOADS = quick ? 3 : 11;
const UPTIME_S = quick ? 10 : 60;
const GOAL_STATUS_MS = 5;
const GOAL_PAGE_MS = 300;

function startHost(dir) {
  return startBenchHost(bindir, moddir, dir);
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

// The host's token on every request.
function authorization(host) {
  return host.token ? { Authorization: 'Bearer ' + host.token } : {};
}

function post(host, api, method, params) {
  const body = JSON.stringify({ api, version: 1, method, params });
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: host.port, path: '/webapi/entry', method: 'POST', agent,
      headers: {
        'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body),
        ...authorization(host),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString())));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const RULE_API = 'QARN.Core.SyslogClient.CustRule';
const RUNTIME_API = 'QARN.Core.SyslogClient.CustRuleRuntime';

// GET /metrics: its status and size.
function scrape(host) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: host.port, path: '/metrics', agent, headers: authorization(host),
    }, (res) => {
      let bytes = 0;
      res.on('data', (c) => { bytes += c.length; });
      res.on('end', () => resolve({ status: res.statusCode, bytes }));
    });
    req.on('error', reject);
    req.end();
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

async function statusBench(dir) {
  const host = await startHost(dir);
  const pids = [];
  try {
    // A port handed out by the kernel can be taken again before the engine
    // binds it: such a start is refused and tried on another port.
    for (let i = 0; i < RUNNING; i++) {
      let answer = null;
      for (let attempt = 0; attempt < 3 && !(answer && answer.success); attempt++) {
        answer = await post(host, RULE_API, 'create', {
          name: 'run-' + i, format: '%msg%', port: await freePort(), protocol: 'tcp',
          ssl: false, enable: true,
        });
      }
      if (!answer.success) throw new Error('create run-' + i + ': ' + JSON.stringify(answer));
    }
    const first = await post(host, RUNTIME_API, 'status', {});
    const running = first.data.items.filter((i) => i.state === 'running');
    for (const item of first.data.items) if (item.pid > 0) pids.push(item.pid);
    if (running.length !== RUNNING) throw new Error(running.length + ' of ' + RUNNING + ' running');
    const bytes = Buffer.byteLength(JSON.stringify(first));
    const measure = async (request) => {
      for (let i = 0; i < 20; i++) await request();  // warm-up
      const times = [];
      for (let i = 0; i < STATUS_REQUESTS; i++) {
        const start = process.hrtime.bigint();
        await request();
        times.push(Number(process.hrtime.bigint() - start) / 1e6);
      }
      return { median: median(times), p95: percentile(times, 0.95) };
    };
    const status = () => post(host, RUNTIME_API, 'status', {});
    const fresh = await measure(status);
    // The engines' statistics files grow while they run: measure again later.
    await new Promise((r) => setTimeout(r, UPTIME_S * 1000));
    const later = await measure(status);
    const probe = await scrape(host);
    const metrics = probe.status === 200 ? await measure(() => scrape(host)) : null;
    if (metrics) metrics.bytes = probe.bytes;
    return { fresh, later, metrics, bytes, requests: STATUS_REQUESTS };
  } finally {
    for (let i = 0; i < RUNNING; i++) {
      await post(host, RULE_API, 'disable', { name: 'run-' + i }).catch(() => {});
    }
    for (const pid of pids) {
      try { process.kill(pid, 0); process.kill(pid, 'SIGKILL'); } catch (e) { /* stopped */ }
    }
    host.child.kill('SIGTERM');
    await host.exited;
  }
}

async function pageBench(dir) {
  // Stopped rules: a thousand engines would measure the machine, not the page.
  const host = await startHost(dir);
  for (let i = 0; i < PAGE_RULES; i++) {
    const answer = await post(host, RULE_API, 'create', {
      name: 'rule-' + String(i).padStart(4, '0'), format: '%time% %host% %msg%',
      port: 10000 + i, protocol: i % 2 ? 'tcp' : 'udp', ssl: false,
    });
    if (!answer.success) throw new Error('create: ' + JSON.stringify(answer));
  }
  const { chromium } = require(path.join(ROOT, 'tests', 'browser', 'node_modules', 'playwright-core'));
  const browser = await chromium.launch({
    executablePath: ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p)),
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  try {
    const times = [];
    for (let i = 0; i < PAGE_LOADS + 1; i++) {
      const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
      await page.goto('http://127.0.0.1:' + host.port + '/#token=' + host.token, { waitUntil: 'commit' });
      // Ready: the rows drawn (the page draws a page of them) with their
      // state from the runtime view, the count saying how many rules there
      // are. The time is taken inside the page, from its navigation start.
      const ready = await page.waitForFunction((n) => {
        const count = document.getElementById('count').textContent;
        if (!count.includes(new Intl.NumberFormat('en').format(n))) return false;
        const rows = document.querySelectorAll('#rule-rows tr[data-name]');
        if (rows.length === 0) return false;
        for (const row of rows) if (!row.dataset.state || row.dataset.state === 'unknown') return false;
        return performance.now();
      }, PAGE_RULES, { polling: 'raf', timeout: 30000 });
      const ms = await ready.jsonValue();
      if (i > 0) times.push(ms);  // the first load warms the host's caches
      await page.close();
    }
    return { median: median(times), max: Math.max(...times), loads: times.length };
  } finally {
    await browser.close();
    host.child.kill('SIGTERM');
    await host.exited;
  }
}

function verdict(value, goal) {
  return value < goal ? 'met' : '**missed**';
}

async function main() {
  const scratch = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(),
                                           'qarn-runtime-bench-'));
  fs.chmodSync(scratch, 0o755);  // passable to the engines' user, as the share's folders must be
  try {
    const status = await statusBench(path.join(scratch, 'status'));
    const page = statusOnly ? null : await pageBench(path.join(scratch, 'page'));
    const f = (ms) => ms.toFixed(2) + ' ms';
    const lines = [
      '## 8. The runtime view and the admin page',
      '',
      '"status" of ' + RUNNING + ' running rules (one engine each) over HTTP, ' + status.requests +
        ' requests one after another on one kept-alive connection (' + status.bytes + ' answer bytes)' +
        (status.metrics ? ', then as many GET /metrics' : '') +
        (page ? '; and the admin page in headless Chromium over a store of ' + PAGE_RULES + ' rules, from ' +
          'navigation start until the rows are drawn with their state, ' + page.loads + ' loads after a first one.'
          : '.'),
      '',
      '| case | median | spread | goal | |',
      '|---|---|---|---|---|',
      '| status of ' + RUNNING + ' running rules, engines just started | ' + f(status.fresh.median) +
        ' | p95 ' + f(status.fresh.p95) + ' | under ' + GOAL_STATUS_MS + ' ms | ' +
        verdict(status.fresh.median, GOAL_STATUS_MS) + ' |',
      '| the same, engines up ' + UPTIME_S + ' s longer | ' + f(status.later.median) +
        ' | p95 ' + f(status.later.p95) + ' | under ' + GOAL_STATUS_MS + ' ms | ' +
        verdict(status.later.median, GOAL_STATUS_MS) + ' |',
    ];
    if (status.metrics)
      lines.push('| GET /metrics of the same ' + RUNNING + ' rules (' + status.metrics.bytes + ' bytes) | ' +
        f(status.metrics.median) + ' | p95 ' + f(status.metrics.p95) + ' | under ' + GOAL_STATUS_MS +
        ' ms | ' + verdict(status.metrics.median, GOAL_STATUS_MS) + ' |');
    if (page)
      lines.push('| page ready with ' + PAGE_RULES + ' rules | ' + f(page.median) + ' | max ' + f(page.max) +
        ' | under ' + GOAL_PAGE_MS + ' ms | ' + verdict(page.median, GOAL_PAGE_MS) + ' |');
    lines.push('');
    fs.writeFileSync(out, lines.join('\n'));
    console.error(lines.join('\n'));
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
