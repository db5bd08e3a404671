// Drives the admin page in headless Chromium against a real qarn-host serve:
// create, list, edit with rename, enable/disable, field errors, delete, the
// sign-in (a token from the address or the form) and sign-out, the runtime
// state and messages, search, filters, sorting, bulk actions, the
// phone-sized layout, the colour schemes and the connection badge; two
// sessions editing one rule, a failed start's real reason, the selection
// under a filter, the messages' search and paging, a host outage, and
// axe-core's accessibility checks in each of these states. Everything is
// done through the page; the host's API is asked directly only to set a
// scene or to confirm what the page claims.
//   node page_test.js QARN_HOST_BIN MODULE_DIR
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const crypto = require('node:crypto');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { chromium } = require('playwright-core');
const { freePort } = require('../support/free_port.js');
const { giveToEngines } = require('../support/engine_share.js');

const API = 'QARN.Core.SyslogClient.CustRule';
const RUNTIME_API = 'QARN.Core.SyslogClient.CustRuleRuntime';
const POLICY_API = 'QARN.Core.SyslogClient.CustRulePolicy';
const [hostBin, moduleDir] = process.argv.slice(2);
if (!hostBin || !moduleDir) {
  console.error('usage: node page_test.js QARN_HOST_BIN MODULE_DIR');
  process.exit(2);
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) { /* not here */ }
    }
  }
  return null;
}

const hosts = [];

// Starts `qarn-host serve` on a free loopback port (or the one given);
// resolves with its URL. Unless `extra` says otherwise the host needs the
// token of DIR/token (made once, kept across restarts), as `host.token`.
function startHost(dir, extra = [], listen = '127.0.0.1:0') {
  fs.mkdirSync(path.join(dir, 'share'), { recursive: true });
  giveToEngines(path.join(dir, 'share'));
  let token;
  if (!extra.some((a) => a.startsWith('--no-token') || a.startsWith('--token-file'))) {
    const file = path.join(dir, 'token');
    if (!fs.existsSync(file)) {
      fs.writeFileSync(file, crypto.randomBytes(24).toString('base64url') + '\n', { mode: 0o600 });
    }
    token = fs.readFileSync(file, 'utf8').trim();
    extra = ['--token-file', file, ...extra];
  }
  const child = spawn(hostBin, [
    'serve', '--listen', listen, '--modules', moduleDir,
    '--store', path.join(dir, 'rules.db'), '--share', path.join(dir, 'share'), ...extra,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let log = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('host did not start:\n' + log)), 20000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:(\d+))\//.exec(log);
      if (m) {
        clearTimeout(timer);
        const host = { child, exited, url: m[1], port: Number(m[2]), dir, log: () => log, token };
        hosts.push(host);
        resolve(host);
      }
    });
    child.on('exit', (code) => reject(new Error('host exited ' + code + ':\n' + log)));
  });
}

async function stopHost(host) {
  host.child.kill('SIGTERM');
  await host.exited;
}

// Engines outlive their host by design: disable every rule the test left
// enabled, then kill any engine the runtime view still names, by its pid.
async function stopEngines(host) {
  const listed = await apiCall(host, 'list', {}, host.token);
  for (const rule of (listed.data ? listed.data.items : [])) {
    if (rule.enable) await apiCall(host, 'disable', { name: rule.name }, host.token);
  }
  const status = await apiCall(host, 'status', {}, host.token, RUNTIME_API);
  for (const item of (status.data ? status.data.items : [])) {
    if (item.pid > 0) {
      console.log('engine of ' + item.name + ' still ran; killed');
      failed += 1;
      try { process.kill(item.pid, 'SIGKILL'); } catch (e) { /* gone */ }
    }
  }
}

async function apiCall(host, method, params = {}, token = host.token, api = API) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const res = await fetch(host.url + '/webapi/entry', {
    method: 'POST',
    headers,
    body: JSON.stringify({ api, version: 1, method, params }),
  });
  return res.json();
}

// Whether something accepts tcp connections on 127.0.0.1:port.
function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// Sends one syslog line over TLS (the rule's certificate is self-signed),
// from the loopback address given.
function sendTls(port, line, from = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({
      port, host: '127.0.0.1', localAddress: from, rejectUnauthorized: false,
    }, () => {
      socket.end(line + '\n', resolve);
    });
    socket.on('error', reject);
  });
}

async function waitForFile(file, text) {
  await until(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text), 5000,
              text + ' in ' + file);
}

// Polls `fn` until it returns a truthy value, for at most `ms`.
async function until(fn, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// axe-core's checks, run in the page as it stands (evaluated over the
// debugging protocol, which the page's content security policy does not
// govern); its violations, each with the first elements it found.
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
async function expectAccessible(page, state) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => v.id + ': ' +
      v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', '));
  });
  assert.deepEqual(violations, [], 'axe-core, ' + state);
}

let passed = 0;
let failed = 0;
async function step(name, fn) {
  try {
    await fn();
    passed += 1;
    console.log('ok   ' + name);
  } catch (e) {
    failed += 1;
    console.log('FAIL ' + name + '\n' + (e.stack || e));
    throw e;
  }
}

// A rule's received count, without the traffic drawn after it.
const countOf = (page, name) =>
  rowOf(page, name).locator('td.received').evaluate((td) => td.firstChild.textContent);

async function openPage(context, host, options = {}) {
  const page = await context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('request', (r) => {
    if (!r.url().startsWith(host.url + '/')) problems.push('request elsewhere: ' + r.url());
  });
  page.on('dialog', (d) => { problems.push('script dialog: ' + d.message()); d.dismiss(); });
  page.setDefaultTimeout(10000);
  if (options.route) await options.route(page);
  // The token in the fragment, as scripts/run prints the address; `address`
  // opens the page at another one.
  const address = options.address !== undefined ? options.address
    : host.url + '/' + (host.token ? '#token=' + encodeURIComponent(host.token) : '');
  await page.goto(address);
  return { page, problems };
}

const rowOf = (page, name) => page.locator('#rule-rows tr').filter({
  has: page.locator('.name-text').getByText(name, { exact: true }),
});
const fieldErrors = (page) => page.evaluate(() => Object.fromEntries(
  ['name', 'format', 'port', 'protocol'].map((f) => {
    const e = document.getElementById('f-' + f + '-error');
    return [f, e.hidden ? '' : e.textContent];
  })));

async function rulesTest(context, host) {
  const { page, problems } = await openPage(context, host);
  const status = page.locator('#status');
  const portA = await freePort();
  const portB = await freePort();
  const portC = await freePort();
  const posted = [];
  page.on('request', (r) => {
    // What the form sends; the page's own background reads (every 2 s) are not the form's.
    const changes = ['create', 'set', 'delete', 'enable', 'disable'];
    if (r.method() === 'POST') {
      const method = JSON.parse(r.postData()).method;
      if (changes.includes(method)) posted.push(method);
    }
  });

  await step('the empty table is shown', async () => {
    await page.getByText('No rules yet').waitFor();
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Customized log rules');
  });

  await step('numbers, plural forms and times are written as Intl writes them in English', async () => {
    const [plain, intl] = await page.evaluate(() => {
      const when = [Date.UTC(2026, 11, 25, 9, 48, 16), Date.UTC(2026, 0, 5, 0, 3, 4),
                    Date.UTC(2026, 5, 1, 12, 0, 0), Date.UTC(1999, 8, 30, 23, 59, 59),
                    Date.UTC(2027, 1, 28, 13, 5, 9)];
      const counts = [0, 1, -1, 7, 999, 1000, 1234567, 2 ** 40, -0, 12.3456, 0.0005, 1.0005,
                      999.9995, -0.0001, 9.9999e20];
      const sizes = [1.05, 1.25, 1.95, 2.5, 0.05, 999.95, 1023.99, 12.25, 3.14159, 100];
      const ago = [[-0, 'second'], [0, 'second'], [-59, 'second'], [-1, 'minute'], [-23, 'hour'],
                   [-1234, 'day'], [5, 'minute']];
      const write = (n, u, p, r, d) => [counts.map((x) => n.format(x)), sizes.map((x) => u.format(x)),
        [0, 1, 2, 1.5, -1].map((x) => p.select(x)), ago.map(([v, unit]) => r.format(v, unit)),
        when.map((x) => d.format(new Date(x)))];
      return [write(numbers, units, plurals, relative, dates),
              write(new Intl.NumberFormat('en'), new Intl.NumberFormat('en', { maximumFractionDigits: 1 }),
                    new Intl.PluralRules('en'),
                    new Intl.RelativeTimeFormat('en', { numeric: 'always', style: 'narrow' }),
                    new Intl.DateTimeFormat('en', { dateStyle: 'medium', timeStyle: 'medium' }))];
    });
    assert.deepEqual(plain, intl);
  });

  await step('create a rule with the keyboard', async () => {
    await page.getByRole('button', { name: 'New rule' }).focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'f-name');
    await page.keyboard.type('web-1');
    await page.keyboard.press('Tab');
    await page.keyboard.type('<%pri%>%msg%');
    await page.getByLabel('Protocol', { exact: true }).selectOption('tcp');
    await page.getByLabel('Port', { exact: true }).fill(String(portA));
    await page.getByLabel('Use SSL').check();
    await page.getByLabel('Port', { exact: true }).press('Enter');
    await dialog.waitFor({ state: 'hidden' });
    await status.getByText('Rule “web-1” created.').waitFor();
    await rowOf(page, 'web-1').waitFor();
    const text = (cls) => rowOf(page, 'web-1').locator('td.' + cls).textContent();
    assert.deepEqual([await text('format'), await text('port')], ['<%pri%>%msg%', portA + '/tcp SSL']);
    const stored = await apiCall(host, 'get', { name: 'web-1' });
    assert.deepEqual(stored.data, {
      name: 'web-1', format: '<%pri%>%msg%', protocol: 'tcp', port: portA, ssl: true, enable: false,
    });
  });

  await step('every field error at once, in plain words, before anything is sent', async () => {
    const cases = [
      { name: '', port: '', want: { name: 'a name is 1 to 64 of A-Z a-z 0-9 _ -', port: 'a whole number from 1 to 65535' } },
      { name: 'my rule!', port: '1e3', want: { name: 'a name is 1 to 64 of A-Z a-z 0-9 _ -', port: 'a whole number from 1 to 65535' } },
      { name: 'x'.repeat(65), port: '65536', want: { name: '(this one has 65 characters)', port: 'a whole number from 1 to 65535' } },
      { name: 'web-1', port: String(portA), protocol: 'tcp', want: { name: 'the name “web-1” is taken by another rule', port: 'port ' + portA + '/tcp is used by rule “web-1”' } },
      // 1,025 bytes in 513 characters: the limit is in UTF-8 bytes.
      { name: 'ok', port: String(portA), protocol: 'udp', format: 'é'.repeat(512) + 'x', want: { format: 'a format is at most 1,024 bytes; this one has 1,025' } },
    ];
    await page.getByRole('button', { name: 'New rule' }).click();
    for (const c of cases) {
      await page.getByLabel('Name', { exact: true }).fill(c.name);
      await page.getByLabel('Format', { exact: true }).fill(c.format || '');
      await page.getByLabel('Protocol', { exact: true }).selectOption(c.protocol || 'udp');
      await page.getByLabel('Port', { exact: true }).fill(c.port);
      posted.length = 0;
      await page.getByRole('button', { name: 'Create' }).click();
      const errors = await fieldErrors(page);
      for (const field of ['name', 'format', 'port']) {
        if (c.want[field]) assert.ok(errors[field].includes(c.want[field]), field + ': ' + errors[field]);
        else assert.equal(errors[field], '', field);
      }
      const count = Object.keys(c.want).length;
      await page.locator('#form-error').getByText(count === 1 ? 'the marked field' : count + ' marked fields').waitFor();
      assert.deepEqual(posted, [], 'nothing is sent while the form has errors');
    }
    // Corrected as typed once a save was tried.
    await page.getByLabel('Format', { exact: true }).fill('%msg%');
    assert.equal((await fieldErrors(page)).format, '');
    // ssl over udp cannot be sent with "Enable at once".
    await page.getByLabel('Name', { exact: true }).fill('dtls');
    await page.getByLabel('Use SSL').check();
    await page.locator('#f-ssl-hint').getByText('SSL needs tcp').waitFor();
    await page.getByLabel('Enable at once').check();
    posted.length = 0;
    await page.getByRole('button', { name: 'Create' }).click();
    await page.locator('#f-ssl-error').getByText('cannot be enabled at once').waitFor();
    assert.deepEqual(posted, []);
    await page.getByLabel('Use SSL').uncheck();
    // Leaving a changed form asks first; "Keep editing" keeps it.
    await page.keyboard.press('Escape');
    const confirm = page.getByRole('dialog', { name: 'Discard your changes?' });
    await confirm.waitFor();
    await page.getByRole('button', { name: 'Keep editing' }).click();
    await confirm.waitFor({ state: 'hidden' });
    assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), 'dtls');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Discard' }).click();
    await page.locator('#rule-dialog').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'new-rule');
    assert.equal((await apiCall(host, 'list')).data.total, 1);
  });

  await step('the server’s refusal is still shown at its field', async () => {
    const answers = [
      [{ code: 5009, data: null }, 'port', 'port 7001/udp is held by another program'],
      [{ code: 5013, data: null }, 'name', 'the name “late” is taken or not allowed'],
      [{ code: 120, data: { name: 'port', reason: 'type' } }, 'port', 'a whole number from 1 to 65535'],
    ];
    await page.getByRole('button', { name: 'New rule' }).click();
    await page.getByLabel('Name', { exact: true }).fill('late');
    await page.getByLabel('Port', { exact: true }).fill('7001');
    for (const [error, field, text] of answers) {
      await page.route('**/webapi/entry', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify({ success: false, error }),
      }));
      await page.getByRole('button', { name: 'Create' }).click();
      await page.locator('#f-' + field + '-error').getByText(text).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'f-' + field);
      await page.unroute('**/webapi/entry');
    }
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Discard' }).click();
    await page.locator('#rule-dialog').waitFor({ state: 'hidden' });
  });

  await step('edit and rename; saving under the same name is not a rename', async () => {
    await page.getByRole('button', { name: 'Edit web-1', exact: true }).click();
    assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), 'web-1');
    assert.equal(await page.getByLabel('Port', { exact: true }).inputValue(), String(portA));
    await page.getByLabel('Name', { exact: true }).fill('web-renamed');
    await page.getByLabel('Port', { exact: true }).fill(String(portB));
    await page.getByRole('button', { name: 'Save' }).click();
    await status.getByText('Rule “web-1” renamed to “web-renamed” and saved.').waitFor();
    await rowOf(page, 'web-renamed').waitFor();
    assert.equal(await rowOf(page, 'web-1').count(), 0);
    assert.equal(await rowOf(page, 'web-renamed').locator('td.port').textContent(), portB + '/tcp SSL');
    const list = await apiCall(host, 'list');
    assert.deepEqual(list.data.items.map((r) => [r.name, r.port]), [['web-renamed', portB]]);

    await page.getByRole('button', { name: 'Edit web-renamed', exact: true }).click();
    await page.getByLabel('Port', { exact: true }).fill(String(portC));
    await page.getByRole('button', { name: 'Save' }).click();
    await status.getByText('Rule “web-renamed” saved.').waitFor();
  });

  await step('enable and disable with the switch', async () => {
    const toggle = page.getByRole('switch', { name: 'Enabled: web-renamed' });
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    const note = rowOf(page, 'web-renamed').locator('.row-note');
    await toggle.click();
    await note.getByText(/^(Enabled\.|Not enabled)/).waitFor();
    if (!(await apiCall(host, 'get', { name: 'web-renamed' })).data.enable) {
      throw new Error('not enabled: ' + await note.textContent());
    }
    await page.waitForFunction(() =>
      document.querySelector('button.switch').getAttribute('aria-checked') === 'true');
    // One message: in the row (and said to screen readers), not the banner too.
    await page.locator('#announce').getByText('Rule “web-renamed” enabled.').waitFor();
    assert.ok(!(await status.textContent()).includes('enabled'), 'the banner repeats the row');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'web-renamed');
    // Enabled, the rule listens (TLS, as it has ssl) and writes what it receives.
    await sendTls(portC, '<14>Dec 23 20:00:00 box app: hello from the page test');
    await waitForFile(path.join(host.dir, 'share', 'web-renamed.log'), 'hello from the page test');
    await page.keyboard.press('Space');
    await note.getByText('Disabled.').waitFor();
    assert.equal((await apiCall(host, 'get', { name: 'web-renamed' })).data.enable, false);
    assert.equal(await listening(portC), false, 'the port closes when the rule is disabled');
    await page.waitForFunction(() =>
      document.querySelector('button.switch').getAttribute('aria-checked') === 'false');
  });

  await step('delete asks first; Escape keeps the rule', async () => {
    await page.getByRole('button', { name: 'Delete web-renamed', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('“web-renamed” will be removed').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal((await apiCall(host, 'list')).data.total, 1);

    await page.getByRole('button', { name: 'Delete web-renamed', exact: true }).click();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await status.getByText('Rule “web-renamed” deleted.').waitFor();
    await page.getByText('No rules yet').waitFor();
    assert.equal((await apiCall(host, 'list')).data.total, 0);
  });

  await step('no script errors and nothing fetched from elsewhere', async () => {
    assert.deepEqual(problems, []);
  });
  await page.close();
}

// Two sessions edit one rule: the one that saves second is shown what the
// other changed and chooses; a field it did not touch keeps the other's
// value, and nothing is written before it chose.
async function lostUpdateTest(context, host) {
  const port = await freePort();
  const other = await freePort();
  assert.equal((await apiCall(host, 'create', {
    name: 'shared', format: 'first %msg%', port, protocol: 'udp', ssl: false,
  })).success, true);
  const first = await openPage(context, host);
  const second = await openPage(context, host);
  const a = first.page;
  const b = second.page;
  const sets = [];
  a.on('request', (r) => {
    if (r.method() === 'POST' && JSON.parse(r.postData()).method === 'set') sets.push(r.postData());
  });
  await step('a stale edit dialog shows the other change and never overwrites what it did not touch', async () => {
    await a.getByRole('button', { name: 'Edit shared', exact: true }).click();
    await b.getByRole('button', { name: 'Edit shared', exact: true }).click();
    await b.getByLabel('Format', { exact: true }).fill('second %msg%');
    await b.getByLabel('Port', { exact: true }).fill(String(other));
    await b.getByRole('button', { name: 'Save' }).click();
    await b.locator('#status').getByText('Rule “shared” saved.').waitFor();

    const mine = await freePort();
    await a.getByLabel('Port', { exact: true }).fill(String(mine));
    await a.getByRole('button', { name: 'Save' }).click();
    const conflict = a.locator('#conflict');
    await conflict.getByText('Someone changed this rule').waitFor();
    assert.deepEqual(sets, [], 'nothing was written before the choice');
    // The format only they changed keeps theirs; the port both changed is mine by default.
    const format = conflict.getByRole('group', { name: 'Format' });
    assert.equal(await format.getByLabel('Theirs: second %msg%').isChecked(), true);
    const portGroup = conflict.getByRole('group', { name: 'Port' });
    assert.equal(await portGroup.getByLabel('Yours: ' + mine).isChecked(), true);
    assert.equal(await portGroup.getByLabel('Theirs: ' + other).isChecked(), false);
    await expectAccessible(a, 'the edit dialog with a conflict');
    await a.getByRole('button', { name: 'Save' }).click();
    await a.locator('#status').getByText('Rule “shared” saved.').waitFor();
    assert.deepEqual((await apiCall(host, 'get', { name: 'shared' })).data, {
      name: 'shared', format: 'second %msg%', protocol: 'udp', port: mine, ssl: false, enable: false,
    });
    // Choosing theirs for a field both changed keeps theirs.
    await a.getByRole('button', { name: 'Edit shared', exact: true }).click();
    await apiCall(host, 'set', { origin_name: 'shared', name: 'shared', format: 'third %msg%', port: mine, protocol: 'udp', ssl: false });
    await a.getByLabel('Format', { exact: true }).fill('mine %msg%');
    await a.getByRole('button', { name: 'Save' }).click();
    await a.locator('#conflict').getByLabel('Theirs: third %msg%').check();
    await a.getByRole('button', { name: 'Save' }).click();
    await a.locator('#rule-dialog').waitFor({ state: 'hidden' });
    assert.equal((await apiCall(host, 'get', { name: 'shared' })).data.format, 'third %msg%');
  });
  await step('a rule deleted meanwhile is not made again by a save', async () => {
    await a.getByRole('button', { name: 'Edit shared', exact: true }).click();
    await apiCall(host, 'delete', { name: 'shared' });
    await a.getByLabel('Format', { exact: true }).fill('late %msg%');
    await a.getByRole('button', { name: 'Save' }).click();
    await a.locator('#form-error').getByText('deleted or renamed elsewhere').waitFor();
    assert.equal((await apiCall(host, 'list')).data.total, 0);
    await a.getByRole('button', { name: 'Cancel' }).click();
    await a.getByRole('button', { name: 'Discard' }).click();
  });
  await step('a policy changed elsewhere is shown to choose from, and nothing is saved before', async () => {
    assert.equal((await apiCall(host, 'create', {
      name: 'paced', format: '%msg%', port, protocol: 'udp', ssl: false,
    })).success, true);
    const rateOf = async () => (await apiCall(host, 'get', { name: 'paced' }, undefined, POLICY_API)).data.rate_limit;
    const edit = async (page) => {
      await page.getByRole('button', { name: 'Edit paced', exact: true }).click();
      await page.locator('#policy-section:not([aria-busy])').waitFor();
      await until(async () => (await page.getByLabel(/Messages a second/).inputValue()) === String(await rateOf()),
                  5000, 'the policy read');
    };
    await edit(a);
    await edit(b);
    await b.getByLabel(/Messages a second/).fill('5');
    await b.getByRole('button', { name: 'Save' }).click();
    await b.locator('#status').getByText('Rule “paced” saved.').waitFor();
    sets.length = 0;
    await a.getByLabel(/Messages a second/).fill('7');
    await a.getByRole('button', { name: 'Save' }).click();
    const conflict = a.locator('#policy-conflict');
    const rate = conflict.getByRole('group', { name: /Messages a second/ });
    await rate.getByLabel('Theirs: 5').waitFor();
    assert.equal(await rate.getByLabel('Yours: 7').isChecked(), true);
    assert.deepEqual(sets, [], 'nothing was written before the choice');
    assert.equal(await rateOf(), 5);
    await expectAccessible(a, 'the edit dialog with a policy conflict');
    await rate.getByLabel('Theirs: 5').check();
    await a.getByRole('button', { name: 'Save' }).click();
    await a.locator('#rule-dialog').waitFor({ state: 'hidden' });
    assert.equal(await rateOf(), 5);

    // A rule field changed elsewhere: the policy edited with it is not saved first.
    await edit(a);
    await apiCall(host, 'set', { origin_name: 'paced', name: 'paced', format: 'theirs %msg%', port, protocol: 'udp', ssl: false });
    await a.getByLabel(/Messages a second/).fill('11');
    await a.getByLabel('Format', { exact: true }).fill('mine %msg%');
    await a.getByRole('button', { name: 'Save' }).click();
    await a.locator('#conflict').getByText('Someone changed this rule').waitFor();
    assert.equal(await rateOf(), 5, 'the policy waits for the rule’s conflict');
    await a.getByRole('button', { name: 'Save' }).click();
    await a.locator('#rule-dialog').waitFor({ state: 'hidden' });
    assert.equal(await rateOf(), 11);

    // Renamed elsewhere with a policy field edited.
    await edit(a);
    await apiCall(host, 'set', { origin_name: 'paced', name: 'moved', format: 'theirs %msg%', port: await freePort(), protocol: 'udp', ssl: false });
    await a.getByLabel(/Messages a second/).fill('13');
    await a.getByRole('button', { name: 'Save' }).click();
    await a.locator('#form-error').getByText('deleted or renamed elsewhere').waitFor();
    assert.equal((await apiCall(host, 'get', { name: 'moved' }, undefined, POLICY_API)).data.rate_limit, 11);
    await a.getByRole('button', { name: 'Cancel' }).click();
    await a.getByRole('button', { name: 'Discard' }).click();
    assert.equal((await apiCall(host, 'delete', { name: 'moved' })).success, true);
  });
  assert.deepEqual(first.problems, []);
  assert.deepEqual(second.problems, []);
  await a.close();
  await b.close();
}

// Formats the page must hand back exactly as stored, and markup that must
// stay text.
async function fidelityTest(context, host) {
  const formats = {
    'two-lines': 'first %msg%\nsecond %host%',
    'carriage': 'a\r\nb %msg%',
    'markup': '<img src=x onerror="window.owned=1"><b>%msg%</b>',
  };
  let port = 7100;
  for (const [name, format] of Object.entries(formats)) {
    const answer = await apiCall(host, 'create', { name, format, port: port++, protocol: 'udp', ssl: false });
    assert.equal(answer.success, true, JSON.stringify(answer));
  }
  const { page, problems } = await openPage(context, host);
  await rowOf(page, 'markup').waitFor();

  await step('markup in a format is shown as text, in full on hover', async () => {
    const cell = rowOf(page, 'markup').locator('td.format');
    assert.equal(await cell.textContent(), formats.markup);
    assert.equal(await cell.getAttribute('title'), formats.markup);
    assert.equal(await page.locator('#rule-rows img, #rule-rows b').count(), 0);
    assert.equal(await page.evaluate(() => window.owned), undefined);
  });

  await step('a format with a line break survives Edit and Save', async () => {
    for (const name of ['two-lines', 'carriage']) {
      await page.getByRole('button', { name: 'Edit ' + name, exact: true }).click();
      const field = page.getByLabel('Format', { exact: true });
      if (name === 'carriage') {
        // The field cannot hold a CR: the page says so and leaves it alone.
        assert.equal(await field.getAttribute('readonly'), '');
        await page.locator('#f-format-note').getByText('kept as stored').waitFor();
      } else {
        assert.equal(await field.inputValue(), formats[name]);
      }
      await page.getByLabel('Port', { exact: true }).fill(String(port++));
      await page.getByRole('button', { name: 'Save' }).click();
      await page.locator('#status').getByText('Rule “' + name + '” saved.').waitFor();
      const stored = await apiCall(host, 'get', { name });
      assert.equal(stored.data.format, formats[name]);
      assert.equal(stored.data.port, port - 1);
    }
  });

  await step('Format help lists the host’s placeholders and presets and shows the line it renders', async () => {
    const described = (await apiCall(host, 'describe', {}, undefined, RUNTIME_API)).data;
    const previewOf = async (format, name) =>
      (await apiCall(host, 'preview', { format, name }, undefined, RUNTIME_API)).data.line;
    const previews = [];
    page.on('request', (r) => {
      const body = r.method() === 'POST' ? JSON.parse(r.postData()) : {};
      if (body.method === 'preview') previews.push(body.params.format);
    });
    await page.getByRole('button', { name: 'New rule' }).click();
    await page.getByText('Format help').click();
    await page.getByText('%fromip%').waitFor();
    const terms = (list) => page.locator(list + ' dt, ' + list + ' dd').allTextContents();
    assert.deepEqual(await terms('#placeholder-list'),
                     described.format.placeholders.flatMap((p) => ['%' + p.name + '%', p.meaning]));
    assert.deepEqual(await terms('#preset-list'),
                     described.format.presets.flatMap((p) => [p.name, p.meaning]));
    assert.equal(await page.locator('#f-name-hint').textContent(), '1 to 64 of A-Z a-z 0-9 _ -');

    const preview = page.locator('#format-preview');
    const shows = (line) => until(async () => (await preview.textContent()) === line, 5000,
                                  'the preview “' + line + '”');
    await page.getByLabel('Name', { exact: true }).fill('pre');
    await page.getByLabel('Format', { exact: true }).fill('%rule% 100%% <%host%> %nope% %msg%');
    const line = await previewOf('%rule% 100%% <%host%> %nope% %msg%', 'pre');
    assert.equal(line, 'pre 100% <web-01> %nope% Disk /var is 91% full');
    await shows(line);

    // Typed key by key, the newest format is the one previewed.
    const field = page.getByLabel('Format', { exact: true });
    await field.fill('');
    await field.pressSequentially('%app%|%sd%');
    await shows(await previewOf('%app%|%sd%', 'pre'));
    assert.equal(previews[previews.length - 1], '%app%|%sd%');

    // An answer that comes late never replaces the newer one.
    await page.route('**/webapi/entry', async (route) => {
      const body = JSON.parse(route.request().postData());
      if (body.method === 'preview' && body.params.format === 'slow %msg%') {
        await new Promise((r) => setTimeout(r, 1000));
      }
      await route.continue();
    });
    await field.fill('slow %msg%');
    await until(() => previews.includes('slow %msg%'), 5000, 'the slow preview asked for');
    await field.fill('fast %msg%');
    await shows('fast Disk /var is 91% full');
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await preview.textContent(), 'fast Disk /var is 91% full');
    await page.unroute('**/webapi/entry');

    await page.getByRole('button', { name: 'RFC5424' }).click();
    assert.equal(await field.inputValue(), 'RFC5424');
    await shows(await previewOf('RFC5424', 'pre'));
    assert.match(await preview.textContent(), /^<28>1 \S+ web-01 diskwatch 812 disk /);
    await page.getByRole('button', { name: 'Cancel' }).click();
  });

  assert.deepEqual(problems, []);
  await page.close();
  for (const name of Object.keys(formats)) await apiCall(host, 'delete', { name });
}

// Many rules: search, filters, sorting and bulk actions.
async function manyRulesTest(context, host) {
  const names = [];
  for (let i = 0; i < 40; i++) {
    const name = 'r' + String(i).padStart(2, '0') + (i % 2 ? '-tcp' : '-udp');
    names.push(name);
    const answer = await apiCall(host, 'create', {
      name, format: i === 7 ? 'needle %msg%' : '%msg%', port: 8000 + i,
      protocol: i % 2 ? 'tcp' : 'udp', ssl: false,
    });
    assert.equal(answer.success, true, JSON.stringify(answer));
  }
  const { page, problems } = await openPage(context, host);
  const shown = () => page.locator('#rule-rows tr .name-text').allTextContents();
  await rowOf(page, 'r13-tcp').waitFor();

  await step('search and filters narrow the table', async () => {
    await page.getByLabel('Search rules').fill('needle');
    assert.deepEqual(await shown(), ['r07-tcp']);
    await page.getByLabel('Search rules').fill('R1');
    assert.equal((await shown()).length, 10);
    await page.getByLabel('Filter by protocol').selectOption('udp');
    assert.deepEqual(await shown(), ['r10-udp', 'r12-udp', 'r14-udp', 'r16-udp', 'r18-udp']);
    await page.locator('#count').getByText('Showing 5 of 40 rules').waitFor();
    await page.getByLabel('Search rules').fill('');
    await page.getByLabel('Filter by protocol').selectOption('');
    await page.locator('#filter-port').fill('8021');
    assert.deepEqual(await shown(), ['r21-tcp']);
    await page.locator('#filter-port').fill('');
    await page.locator('#filter-enabled').selectOption('yes');
    await page.getByText('No rule matches').waitFor();
    await page.locator('#filter-enabled').selectOption('');
    // One page of rows is drawn; the pager goes through the rest.
    assert.deepEqual(await shown(), names.slice(0, 15));
    await page.locator('#page-info').getByText('Rows 1–15 of 40').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Previous' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Next' }).click();
    assert.deepEqual(await shown(), names.slice(15, 30));
    await page.getByRole('button', { name: 'Next' }).click();
    assert.deepEqual(await shown(), names.slice(30));
    await page.locator('#page-info').getByText('Rows 31–40 of 40').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Next' }).isDisabled(), true);
    // A search starts again from the first page.
    await page.getByLabel('Search rules').fill('r0');
    assert.deepEqual(await shown(), names.slice(0, 10));
    assert.equal(await page.locator('#pager').isHidden(), true);
    await page.getByLabel('Search rules').fill('');
  });

  await step('columns sort both ways', async () => {
    const sortBy = page.locator('th[data-sort="port"] button');
    await sortBy.click();
    assert.equal((await shown())[0], 'r00-udp');
    await sortBy.click();
    assert.equal(await page.locator('th[data-sort="port"]').getAttribute('aria-sort'), 'descending');
    assert.equal((await shown())[0], 'r39-tcp');
    await page.locator('th[data-sort="name"] button').click();
    assert.equal((await shown())[0], 'r00-udp');
  });

  await step('bulk delete of the selected rules after one confirmation', async () => {
    await page.getByLabel('Search rules').fill('r3');
    await page.getByLabel('Select every rule shown').check();
    await page.locator('#bulk-count').getByText('10 selected').waitFor();
    await page.getByLabel('Select r35-tcp', { exact: true }).uncheck();
    await page.locator('#bulk-delete').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('9 rules will be removed').waitFor();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.locator('#status').getByText('9 rules deleted.').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#rule-rows tr[data-name]').length === 1);
    const left = (await apiCall(host, 'list')).data.items.map((r) => r.name);
    assert.equal(left.length, 31);
    assert.ok(left.includes('r35-tcp'));
    assert.ok(!left.includes('r30-udp'));
    assert.equal(await page.locator('#bulk').isHidden(), true);
  });

  await step('a filter change drops the rules it hides from the selection', async () => {
    await page.getByLabel('Search rules').fill('');
    await page.getByLabel('Select r01-tcp', { exact: true }).check();
    await page.getByLabel('Select r04-udp', { exact: true }).check();
    await page.locator('#bulk-count').getByText('2 selected').waitFor();
    await page.getByLabel('Search rules').fill('r01');
    await page.locator('#bulk-count').getByText('1 selected').waitFor();
    await page.locator('#announce').getByText('1 selected rule is hidden by the search or filters and was unselected.').waitFor();
    await page.getByLabel('Search rules').fill('');
    assert.equal(await page.getByLabel('Select r04-udp', { exact: true }).isChecked(), false);
    await page.locator('#bulk-clear').click();
    await expectAccessible(page, 'the table of many rules');
  });

  await step('bulk disable asks once and marks each row', async () => {
    await page.getByLabel('Search rules').fill('');
    await page.getByLabel('Select r01-tcp', { exact: true }).check();
    await page.getByLabel('Select r02-udp', { exact: true }).check();
    await page.locator('#bulk-disable').click();
    await page.getByRole('dialog').getByText('2 rules will be stopped: “r01-tcp” and “r02-udp”.').waitFor();
    await page.getByRole('button', { name: 'Disable', exact: true }).click();
    await page.locator('#status').getByText('2 rules disabled.').waitFor();
    await rowOf(page, 'r02-udp').locator('.row-note').getByText('Disabled.').waitFor();
  });

  assert.deepEqual(problems, []);
  await page.close();
}

// A phone-sized screen: no sideways scroll, names beside their switches,
// the dialog and its buttons on screen.
async function narrowTest(context, host) {
  const { page, problems } = await openPage(context, host, { viewport: { width: 390, height: 844 } });
  await rowOf(page, 'r01-tcp').waitFor();
  await step('390 px: no sideways scroll, each name beside its switch', async () => {
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, 'page is ' + width + ' px wide');
    const name = await rowOf(page, 'r01-tcp').locator('.name-text').boundingBox();
    const toggle = await rowOf(page, 'r01-tcp').getByRole('switch').boundingBox();
    assert.ok(toggle.y < name.y + name.height && name.y < toggle.y + toggle.height, 'same line');
    assert.ok(toggle.x + toggle.width <= 390);
  });
  await step('390 px: the dialog and its buttons are on screen', async () => {
    await page.getByRole('button', { name: 'New rule' }).click();
    await page.getByText('Format help').click();
    await page.getByRole('button', { name: 'Create' }).click();  // every error shown
    for (const label of ['Create', 'Cancel']) {
      const box = await page.getByRole('button', { name: label, exact: true }).boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 390 && box.y + box.height <= 844,
                label + ' at ' + JSON.stringify(box));
    }
    const dialog = await page.locator('#rule-dialog').boundingBox();
    assert.ok(dialog.x >= 0 && dialog.x + dialog.width <= 390);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
    await page.keyboard.press('Escape');
  });
  await step('no sideways scroll either side of the table/card switch', async () => {
    for (const width of [1100, 1160, 1400]) {
      await page.setViewportSize({ width, height: 800 });
      const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(scroll <= width, width + ' px: page is ' + scroll + ' px wide');
    }
  });
  assert.deepEqual(problems, []);
  await page.close();
}

function parseColor(text) {
  const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text);
  if (!m) throw new Error('not a colour: ' + text);
  assert.ok(m[4] === undefined || Number(m[4]) === 1, 'opaque colour expected: ' + text);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

function contrast(a, b) {
  const lum = (rgb) => {
    const [r, g, bl] = parseColor(rgb).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Colours as the browser computed them: focus ring, an off switch and the
// input borders against what surrounds them, in both schemes.
async function colourTest(context, host) {
  for (const scheme of ['light', 'dark']) {
    const { page, problems } = await openPage(context, host, { colorScheme: scheme });
    await rowOf(page, 'r01-tcp').waitFor();
    await step(scheme + ' scheme: focus, switch and borders reach 3:1', async () => {
      await page.getByRole('button', { name: 'New rule' }).focus();
      await page.keyboard.press('Tab');  // keyboard focus shows the ring
      const c = await page.evaluate(() => {
        const style = (e) => getComputedStyle(e);
        const focused = document.activeElement;
        const off = document.querySelector('button.switch[aria-checked="false"]');
        return {
          page: style(document.body).backgroundColor,
          surface: style(document.querySelector('.card')).backgroundColor,
          text: style(document.body).color,
          ring: style(focused).outlineColor,
          ringStyle: style(focused).outlineStyle,
          off: style(off).backgroundColor,
          input: style(document.getElementById('search')).borderTopColor,
          inputBg: style(document.getElementById('search')).backgroundColor,
        };
      });
      assert.equal(c.ringStyle, 'solid');
      const pairs = [['ring', 'page'], ['ring', 'surface'], ['off', 'surface'],
                     ['input', 'page'], ['input', 'inputBg'], ['text', 'page']];
      for (const [fg, bg] of pairs) {
        const ratio = contrast(c[fg], c[bg]);
        assert.ok(ratio >= 3, fg + ' ' + c[fg] + ' on ' + bg + ' ' + c[bg] + ': ' + ratio.toFixed(2));
      }
      const dark = contrast(c.page, 'rgb(0, 0, 0)') < contrast(c.page, 'rgb(255, 255, 255)');
      assert.equal(dark, scheme === 'dark', 'page background ' + c.page);
    });
    assert.deepEqual(problems, []);
    await page.close();
  }
}

// The rows the host writes into the page it serves (first_view.h) are the
// rows the scripts draw: the same cells, words and controls, so that taking
// them over changes nothing in sight. A running rule, a stopped one with SSL
// and an empty format, and a disabled one whose start failed.
async function firstViewTest(context, dir) {
  // Only a host without a token writes rows into the page it serves.
  const host = await startHost(dir, ['--no-token']);
  const heldPort = await freePort();
  const holder = net.createServer();
  try {
    for (const rule of [
      { name: 'on', format: '<%msg%> & more', port: await freePort(), protocol: 'tcp', ssl: false, enable: true },
      { name: 'off', format: '', port: await freePort(), protocol: 'udp', ssl: true },
      { name: 'held', format: '%msg%', port: heldPort, protocol: 'tcp', ssl: false },
    ]) {
      assert.equal((await apiCall(host, 'create', rule)).success, true, rule.name);
    }
    // Another program takes the port before the rule starts.
    await new Promise((resolve) => holder.listen(heldPort, '0.0.0.0', resolve));
    assert.equal((await apiCall(host, 'enable', { name: 'held' })).success, false);
    const { page, problems } = await openPage(context, host);
    await step('the host’s first rows are the rows the scripts draw', async () => {
      const served = await (await fetch(host.url + '/')).text();
      assert.match(served, /<tr data-name="on" data-state="running">/);
      await page.waitForFunction(() => !document.getElementById('rule-rows').hasAttribute('aria-busy'));
      const [fromHost, drawn] = await page.evaluate((html) => {
        const shape = (doc) => ({
          count: doc.getElementById('count').textContent,
          rows: [...doc.querySelectorAll('#rule-rows tr')].map((tr) => {
            const row = tr.cloneNode(true);
            for (const x of row.querySelectorAll('.traffic, .tag.policy-mark')) x.remove();
            return {
              name: row.dataset.name,
              state: row.dataset.state,
              cells: [...row.children].map((td) => td.className + ': ' + td.textContent.trim()),
              parts: [...row.querySelectorAll('*')].map((e) => [e.tagName, e.className, e.hidden,
                e.getAttribute('aria-label'), e.getAttribute('aria-checked'), e.dataset.role,
                e.dataset.label, e.getAttribute('role')].join(' ')),
            };
          }),
        });
        return [shape(new DOMParser().parseFromString(html, 'text/html')), shape(document)];
      }, served);
      assert.deepEqual(fromHost, drawn);
      assert.deepEqual(drawn.rows.map((r) => r.state), ['running', 'stopped', 'stopped']);
      await expectAccessible(page, 'the first view taken over');
    });
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    holder.close();
    await stopEngines(host);
    await stopHost(host);
  }
}

// Needs the runtime view: states, counters and messages from real engines.
async function runtimeTest(context, host) {
  const port = await freePort();
  const heldPort = await freePort();
  assert.equal((await apiCall(host, 'create', {
    name: 'live', format: '%msg%', port, protocol: 'tcp', ssl: false, enable: true,
  })).success, true);
  assert.equal((await apiCall(host, 'create', {
    name: 'blocked', format: '', port: heldPort, protocol: 'tcp', ssl: false,
  })).success, true);
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(heldPort, '0.0.0.0', resolve));
  try {
    const { page, problems } = await openPage(context, host);
    // By name, these rules come before the forty of the earlier test, on the first page.
    await page.locator('th[data-sort="name"] button').click();
    await step('the state column shows running and stopped rules', async () => {
      await rowOf(page, 'live').locator('.state').getByText('Running').waitFor();
      await rowOf(page, 'blocked').locator('.state').getByText('Stopped').waitFor();
      assert.equal(await countOf(page, 'live'), '0');
    });

    await step('a failed enable says the library’s reason; a disabled rule shows Stopped with its last failure', async () => {
      await page.getByRole('switch', { name: 'Enabled: blocked' }).click();
      const why = 'cannot bind tcp port ' + heldPort + ': Address already in use';
      await rowOf(page, 'blocked').locator('.row-note').getByText('Not enabled: ' + why).waitFor({ timeout: 15000 });
      await page.locator('#announce').getByText('Rule “blocked” could not be enabled. ' + why).waitFor();
      await rowOf(page, 'blocked').locator('.state').getByText('Stopped').waitFor();
      assert.equal(await rowOf(page, 'blocked').locator('.reason').textContent(), 'Last start failed: ' + why);
      await expectAccessible(page, 'the table with a failed start');
    });

    await step('a port another program holds is refused as such at its field', async () => {
      await page.getByRole('button', { name: 'New rule' }).click();
      await page.getByLabel('Name', { exact: true }).fill('held');
      await page.getByLabel('Protocol', { exact: true }).selectOption('tcp');
      await page.getByLabel('Port', { exact: true }).fill(String(heldPort));
      await page.getByRole('button', { name: 'Create' }).click();
      // The page's own check names the rule that uses it.
      await page.locator('#f-port-error').getByText('is used by rule “blocked”').waitFor();
      // Gone elsewhere: the background check finds it and the port is another program's.
      await apiCall(host, 'delete', { name: 'blocked' });
      await rowOf(page, 'blocked').waitFor({ state: 'detached', timeout: 8000 });
      await page.getByRole('button', { name: 'Create' }).click();
      await page.locator('#f-port-error').getByText('port ' + heldPort + '/tcp is held by another program').waitFor();
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.getByRole('button', { name: 'Discard' }).click();
    });

    await step('messages: search within the lines and older lines a page at a time', async () => {
      assert.equal((await apiCall(host, 'create', {
        name: 'archive', format: '%msg%', port: await freePort(), protocol: 'udp', ssl: false,
      })).success, true);
      const lines = [];
      for (let i = 0; i < 450; i++) lines.push('entry ' + i + (i % 100 === 7 ? ' disk full' : ''));
      fs.writeFileSync(path.join(host.dir, 'share', 'archive.log'), lines.join('\n') + '\n');
      await page.getByRole('button', { name: 'Refresh' }).click();
      await page.getByRole('button', { name: 'Messages of archive', exact: true }).click();
      const shownLines = () => page.locator('#messages-lines li').allTextContents();
      await page.waitForFunction(() => document.querySelectorAll('#messages-lines li').length === 200);
      assert.deepEqual(await shownLines(), lines.slice(250));
      const older = page.getByRole('button', { name: 'Older lines' });
      await older.click();
      await page.waitForFunction(() => document.querySelectorAll('#messages-lines li').length === 400);
      await page.locator('#messages-summary').getByText('not followed while older lines are shown').waitFor();
      await older.click();
      await page.waitForFunction(() => document.querySelectorAll('#messages-lines li').length === 450);
      assert.deepEqual(await shownLines(), lines);
      await page.locator('#messages-summary').getByText('450 lines: all there are').waitFor();
      assert.equal(await older.isDisabled(), true);
      await page.getByLabel('Search these messages').fill('DISK');
      await page.locator('#messages-summary').getByText('5 lines holding “DISK”').waitFor();
      assert.deepEqual(await shownLines(), lines.filter((l) => l.includes('disk')));
      await page.getByLabel('Search these messages').fill('nowhere');
      await page.locator('#messages-summary').getByText('No line holds “nowhere”.').waitFor();
      await expectAccessible(page, 'the messages view');
      await page.getByRole('button', { name: 'Close' }).click();
    });

    await step('a message sent with logger appears as text and raises the count', async () => {
      const text = '<b>hello</b> & <script>window.owned=1</script>';
      const sent = spawnSync('logger', ['-n', '127.0.0.1', '-P', String(port), '-T', '--', text],
                             { timeout: 5000 });
      assert.equal(sent.status, 0, String(sent.stderr));
      await page.getByRole('button', { name: 'Messages of live', exact: true }).click();
      const line = page.locator('#messages-lines li').filter({ hasText: text });
      await line.waitFor({ timeout: 15000 });
      assert.equal(await page.locator('#messages-lines b, #messages-lines script').count(), 0);
      // Followed while open.
      spawnSync('logger', ['-n', '127.0.0.1', '-P', String(port), '-T', '--', 'second line'],
                { timeout: 5000 });
      await page.locator('#messages-lines li').filter({ hasText: 'second line' }).waitFor({ timeout: 15000 });
      // The plot of the last hour, named with what it shows.
      const plot = page.locator('#messages-dialog figure.traffic-plot svg[role="img"]');
      await until(async () => /received [1-9]/.test(await plot.getAttribute('aria-label')), 25000,
                  'the plot of the messages view');
      assert.match(await page.locator('#messages-dialog .legend').textContent(), /Received \d/);
      await page.getByRole('button', { name: 'Close' }).click();
      await until(async () => Number(await countOf(page, 'live')) >= 2, 15000, 'the received count');
      // The rate and the sparkline of the last hour beside the count.
      const traffic = rowOf(page, 'live').locator('td.received .traffic');
      assert.match(await traffic.locator('.rate').textContent(), /\/s$/);
      await until(async () => /Received in the last hour: 2 messages/.test(
        await traffic.locator('svg[role="img"]').getAttribute('aria-label')), 25000, 'the sparkline');
      assert.match(await rowOf(page, 'live').locator('td.last').textContent(), /ago$/);
      assert.equal(await page.evaluate(() => window.owned), undefined);
    });
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    holder.close();
    await apiCall(host, 'disable', { name: 'live' });
    await apiCall(host, 'disable', { name: 'blocked' });
    await apiCall(host, 'delete', { name: 'archive' });
  }
}

// The badge follows the host: it turns when the host stops, and the stale
// error goes once a host answers again.
async function badgeTest(context, host) {
  const { page, problems } = await openPage(context, host);
  const badge = page.locator('#connection');
  await page.locator('th[data-sort="name"] button').click();
  let again = null;
  await step('while the host is down the rows go grey and say since when; its return restores them', async () => {
    await badge.getByText('Connected').waitFor();
    const state = rowOf(page, 'live').locator('.state');
    await state.getByText('Stopped').waitFor();
    await stopHost(host);
    await badge.getByText('Not connected since').waitFor({ timeout: 8000 });
    await page.locator('#status').getByText('cannot be reached').waitFor();
    await state.getByText(/^Not connected since /).waitFor();
    assert.equal(await page.locator('#rules.stale').count(), 1);
    await expectAccessible(page, 'the table while the host is down');
    again = await startHost(host.dir, [], '127.0.0.1:' + host.port);
    await badge.getByText('Connected').waitFor({ timeout: 8000 });
    await page.locator('#status').waitFor({ state: 'hidden' });
    await state.getByText('Stopped').waitFor();
    assert.equal(await page.locator('#rules.stale').count(), 0);
  });
  // Failed fetches while the host is down are expected, and so is a request
  // the stopping host cut (a poll or a history read in flight, refused,
  // reset or on a socket it closed).
  assert.deepEqual(problems.filter((p) => !/ERR_(CONNECTION_REFUSED|CONNECTION_RESET|SOCKET_NOT_CONNECTED)/.test(p)), []);
  await page.close();
  return again;
}

// The description cannot be had: the page says so, and the form still
// creates rules, the host judging what it is sent.
async function withoutDescriptionTest(context, host) {
  const refuseDescribe = (page) => page.route('**/webapi/entry', (route) => {
    if (JSON.parse(route.request().postData()).method !== 'describe') return route.continue();
    return route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ success: false, error: { code: 101, data: null } }),
    });
  });
  const { page, problems } = await openPage(context, host, { route: refuseDescribe });
  const port = await freePort();
  await step('without the host’s description the page says so and the form still works', async () => {
    await page.locator('#status').getByText('The host did not say what a rule may hold').waitFor();
    await page.getByRole('button', { name: 'New rule' }).click();
    await page.locator('#f-rules-note').getByText('the host checks the form when you save').waitFor();
    assert.equal(await page.locator('#f-name-hint').isHidden(), true);
    await page.getByText('Format help').click();
    assert.equal(await page.locator('#placeholder-list dt').count(), 0);
    await page.getByLabel('Name', { exact: true }).fill('my rule!');
    await page.getByLabel('Format', { exact: true }).fill('%rule%: %msg%');
    await until(async () => (await page.locator('#format-preview').textContent()) ===
                'my rule!: Disk /var is 91% full', 5000, 'the preview');
    await page.getByLabel('Protocol', { exact: true }).selectOption('udp');
    await page.getByLabel('Port', { exact: true }).fill(String(port));
    await page.getByRole('button', { name: 'Create' }).click();
    await page.locator('#f-name-error').getByText('the name “my rule!” is taken or not allowed').waitFor();
    await page.getByLabel('Name', { exact: true }).fill('plain');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.locator('#status').getByText('Rule “plain” created.').waitFor();
    assert.deepEqual((await apiCall(host, 'get', { name: 'plain' })).data, {
      name: 'plain', format: '%rule%: %msg%', protocol: 'udp', port, ssl: false, enable: false,
    });
  });
  assert.deepEqual(problems, []);
  await page.close();
  await apiCall(host, 'delete', { name: 'plain' });
}

// Signing in and out of a host with a token. Before the sign-in the page
// holds no rule; a wrong token says so; the token from the address is kept
// for the tab and taken out of the address; signing out forgets it and
// every rule shown.
async function tokenTest(context, host) {
  const token = host.token;
  assert.equal((await apiCall(host, 'create', {
    name: 'secret-rule-7c1', format: '%msg%', port: await freePort(), protocol: 'udp', ssl: false,
  })).success, true);
  const served = await (await fetch(host.url + '/')).text();
  assert.ok(!served.includes('secret-rule-7c1'), 'the served page names a rule');
  const dialog = (page) => page.getByRole('dialog', { name: 'Access token' });
  const tokenField = (page) => page.getByLabel('Token', { exact: true });
  {
    const { page, problems } = await openPage(context, host, { address: host.url + '/' });
    await step('without a token the page asks for one and shows no rule', async () => {
      await dialog(page).waitFor();
      assert.ok(!(await page.content()).includes('secret-rule-7c1'));
      assert.equal(await page.locator('#sign-out').isVisible(), false);
      await expectAccessible(page, 'the sign-in form');
    });
    await step('a wrong token says so and the right one signs in, by keyboard', async () => {
      await tokenField(page).fill('not-the-token');
      await tokenField(page).press('Enter');
      await dialog(page).getByText('Wrong token').waitFor();
      assert.ok(!(await page.content()).includes('secret-rule-7c1'));
      await tokenField(page).fill(token);
      await tokenField(page).press('Enter');
      await rowOf(page, 'secret-rule-7c1').waitFor();
      assert.equal(await page.evaluate(() => sessionStorage.getItem('qarn-token')), token);
      await page.getByRole('button', { name: 'Refresh' }).click();
      await page.locator('#connection').getByText('Connected').waitFor();
    });
    await step('signing out forgets the token and the rules', async () => {
      await page.getByRole('button', { name: 'Sign out' }).click();
      await dialog(page).waitFor();
      assert.equal(await page.evaluate(() => sessionStorage.getItem('qarn-token')), null);
      assert.ok(!(await page.content()).includes('secret-rule-7c1'));
      // Not signed in again by a stale request: the form stays.
      await page.waitForTimeout(2500);
      assert.equal(await dialog(page).isVisible(), true);
    });
    // The wrong token's 401s are expected here; anything else is not.
    assert.deepEqual(problems.filter((p) => !p.includes('401')), []);
    await page.close();
  }
  {
    const { page, problems } = await openPage(context, host);
    await step('the token in the address signs in and leaves the address', async () => {
      await rowOf(page, 'secret-rule-7c1').waitFor();
      assert.equal(await dialog(page).isVisible(), false);
      assert.equal(page.url(), host.url + '/');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('qarn-token')), token);
      assert.equal(await page.locator('#sign-out').isVisible(), true);
    });
    assert.deepEqual(problems, []);
    await page.close();
  }
  {
    const { page } = await openPage(context, host, { address: host.url + '/#token=wrong-one' });
    await step('a wrong token in the address asks for the right one', async () => {
      await dialog(page).getByText('Wrong token').waitFor();
      assert.equal(page.url(), host.url + '/');
      assert.ok(!(await page.content()).includes('secret-rule-7c1'));
    });
    await page.close();
  }
  await apiCall(host, 'delete', { name: 'secret-rule-7c1' });
}

// The edit dialog's Policy section: its fields, their errors at the field
// before anything is sent and the host's refusal, and the row's mark.
async function policyTest(context, host) {
  const port = await freePort();
  assert.equal((await apiCall(host, 'create', {
    name: 'guarded', format: '%msg%', port, protocol: 'tcp', ssl: true, enable: true,
  })).success, true);
  const policyOf = async () => (await apiCall(host, 'get', { name: 'guarded' }, undefined,
                                              POLICY_API)).data;
  const { page, problems } = await openPage(context, host);
  // Earlier steps leave many rules: the table shows this one once searched for.
  await page.getByLabel('Search rules').fill('guarded');
  // The dialog first shows the policy last read; it is busy until the stored
  // one is in.
  const edit = async () => {
    const read = page.waitForResponse((r) => /CustRulePolicy","version":1,"method":"get","params":\{"name":"guarded"\}/
      .test(r.request().postData() || ''));
    await page.getByRole('button', { name: 'Edit guarded', exact: true }).click();
    await read;
    await page.locator('#policy-section:not([aria-busy])').waitFor();
  };
  const status = page.locator('#status');

  await step('policy: the section shows the rule’s policy; a bad value is refused at its field', async () => {
    await edit();
    const sessions = page.getByLabel('Connections at most');
    await until(async () => (await sessions.inputValue()) === '200', 5000, 'the policy read');
    assert.equal(await page.getByLabel(/Allowed senders/).inputValue(), '');
    await page.getByLabel(/Allowed senders/).fill('127.0.0.2\n127.0.0.3');
    await sessions.fill('0');
    await page.getByRole('button', { name: 'Save' }).click();
    assert.equal(await page.locator('#f-max_sessions-error').textContent(),
                 'A whole number from 1 to 65,535.');
    assert.deepEqual((await policyOf()).allowed_senders, []);
  });

  await step('policy: two senders, a session limit and a rate are saved; the row is marked', async () => {
    await page.getByLabel('Connections at most').fill('5');
    await page.getByLabel(/Messages a second/).fill('100');
    await page.getByRole('button', { name: 'Save' }).click();
    await status.getByText('Rule “guarded” saved.').waitFor();
    const p = await policyOf();
    assert.deepEqual([p.allowed_senders, p.max_sessions, p.rate_limit],
                     [['127.0.0.2', '127.0.0.3'], 5, 100]);
    await rowOf(page, 'guarded').locator('.policy-mark').waitFor({ timeout: 10000 });
  });

  await step('policy: client certificates without the host’s CA are refused, nothing changed', async () => {
    await edit();
    await until(async () => (await page.getByLabel(/Allowed senders/).inputValue()) !== '', 5000,
                'the policy read');
    await page.getByLabel('Require client certificates').check();
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('#form-error').getByText(/--tls-ca/).waitFor();
    assert.equal((await policyOf()).client_certs, 'none');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Discard' }).click();
    assert.deepEqual(problems, []);
  });

  await step('policy: a file limit and a forwarding target are saved; bad targets are refused at their field', async () => {
    // The dialog shows the policy the page last read at once and the one it
    // reads now when it comes: fill the form only after that.
    const read = page.waitForResponse((r) => {
      const body = JSON.parse(r.request().postData() || '{}');
      return body.method === 'get' && /Policy$/.test(body.api || '');
    });
    await edit();
    await read;
    await until(async () => (await page.getByLabel('Connections at most').inputValue()) === '5', 5000,
                'the policy read');
    assert.equal(await page.locator('#policy-disk').textContent(),
                 'On disk now: 0 bytes (the message file and its rotated files).');
    const target = page.getByLabel(/Forward to/);
    const targetError = page.locator('#f-forward_to-error');
    // Five files of 2 GiB are past the host's budget of 1 GiB: refused at the field.
    await page.getByLabel(/Rotate the message file at/).fill('2147483647');
    await page.getByRole('button', { name: 'Save' }).click();
    await until(async () => (await page.locator('#f-max_file_bytes-error').textContent()) !== '', 5000,
                'the budget’s refusal');
    assert.match(await page.locator('#f-max_file_bytes-error').textContent(), /share budget/);
    assert.equal((await policyOf()).max_file_bytes, 16777216);
    await page.getByLabel(/Rotate the message file at/).fill('1048576');
    await target.fill('tcp://127.0.0.1:0');
    await page.getByRole('button', { name: 'Save' }).click();
    assert.match(await targetError.textContent(), /^Empty, or relp:/);
    await expectAccessible(page, 'the policy section with a refused target');
    // The page lets this name through; the host's check refuses it (120).
    const pageSaid = await page.locator('#form-error').textContent();
    await target.fill('tcp://-collector.test:514');
    await page.getByRole('button', { name: 'Save' }).click();
    await until(async () => (await page.locator('#form-error').textContent()) !== pageSaid, 5000,
                'the host’s refusal');
    assert.match(await targetError.textContent(), /^Empty, or relp:/);
    assert.equal((await policyOf()).forward_to, '');
    const collector = 'tcp://127.0.0.1:' + await freePort();
    await target.fill(collector);
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('#rule-dialog').waitFor({ state: 'hidden' });
    const p = await policyOf();
    assert.deepEqual([p.max_file_bytes, p.keep_files, p.forward_to, p.forward_queue_bytes],
                     [1048576, 4, collector, 67108864]);
  });

  await step('policy: a rule whose collector is away while messages wait is marked', async () => {
    // From an allowed sender, once the engine started again with the target.
    await until(() => sendTls(port, '<14>Dec 23 20:00:00 box app: for the collector', '127.0.0.2')
      .then(() => true, () => false), 5000, 'the engine taking a message');
    await rowOf(page, 'guarded').locator('.forward-mark').waitFor({ timeout: 10000 });
  });

  await step('policy: the header shows the share’s total against the host’s budget', async () => {
    const items = (await apiCall(host, 'status', {}, undefined, RUNTIME_API)).data.items;
    const total = items.reduce((sum, item) => sum + item.file_bytes, 0);
    const text = await page.locator('#share').textContent();
    const m = /^Share: ([\d.,]+) (bytes?|KiB|MiB|GiB) of 1 GiB$/.exec(text);
    assert.ok(m, text);
    const shown = Number(m[1].replace(/,/g, '')) * { byte: 1, bytes: 1, KiB: 1024, MiB: 1 << 20, GiB: 1 << 30 }[m[2]];
    // Shown to a tenth of its unit; files may grow between the two reads.
    assert.ok(Math.abs(shown - total) <= 0.1 * shown + 1024, text + ' for ' + total + ' bytes');
    assert.deepEqual(problems, []);
  });
  await page.close();
}

async function main() {
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  if (!executablePath) {
    console.log('SKIP: chromium is not installed');
    process.exit(77);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qarn-browser-'));
  let context = null;
  let host = null;
  try {
    // A budget far above what the tests write: the header shows it.
    host = await startHost(path.join(dir, 'open'), ['--share-budget', String(2 ** 30)]);
    const guarded = await startHost(path.join(dir, 'guarded'));

    context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
      executablePath,
      headless: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    await rulesTest(context, host);
    await lostUpdateTest(context, host);
    await fidelityTest(context, host);
    await manyRulesTest(context, host);
    await narrowTest(context, host);
    await colourTest(context, host);
    await runtimeTest(context, host);
    await firstViewTest(context, path.join(dir, 'first'));
    await policyTest(context, host);
    await withoutDescriptionTest(context, host);
    await tokenTest(context, guarded);
    assert.ok(!guarded.log().includes(guarded.token), 'token in the host log');
    host = await badgeTest(context, host);
  } catch (e) {
    if (failed === 0) {
      failed += 1;
      console.log('FAIL set-up\n' + (e.stack || e));
    }
  } finally {
    if (context) await context.close();
    for (const h of hosts) {
      if (h.child.exitCode === null && h.child.signalCode === null) {
        await stopEngines(h).catch((e) => console.log('stopping engines: ' + e));
        await stopHost(h);
      }
      // Engines outlive the host: stop any left of this store.
      spawnSync(hostBin, ['shutdown', '--store', path.join(h.dir, 'rules.db')], { stdio: 'inherit' });
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed === 0 ? 0 : 1);
}

main();
