// Drives the admin page in headless Chromium against a real qarn-host serve:
// create, list, edit with rename, enable/disable, a field error, delete, and
// the token prompt. Everything is done through the page; the host's API is
// asked directly only to confirm what the page claims.
//   node page_test.js QARN_HOST_BIN MODULE_DIR
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const { chromium } = require('playwright-core');

const API = 'QARN.Core.SyslogClient.CustRule';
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

// A tcp port the kernel hands out (enabled rules listen on their port).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether something accepts tcp connections on 127.0.0.1:port.
function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// Sends one syslog line over TLS (the rule's certificate is self-signed).
function sendTls(port, line) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ port, host: '127.0.0.1', rejectUnauthorized: false }, () => {
      socket.end(line + '\n', resolve);
    });
    socket.on('error', reject);
  });
}

async function waitForFile(file, text) {
  for (let i = 0; i < 200; i += 1) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text)) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(text + ' never reached ' + file);
}

// Starts `qarn-host serve` on a free loopback port; resolves with its URL.
function startHost(dir, extra = []) {
  fs.mkdirSync(path.join(dir, 'share'), { recursive: true });
  const child = spawn(hostBin, [
    'serve', '--listen', '127.0.0.1:0', '--modules', moduleDir,
    '--store', path.join(dir, 'rules.db'), '--share', path.join(dir, 'share'), ...extra,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('host did not start:\n' + log)), 20000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], log: () => log, dir });
      }
    });
    child.on('exit', (code) => reject(new Error('host exited ' + code + ':\n' + log)));
  });
}

async function apiCall(host, method, params = {}, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const res = await fetch(host.url + '/webapi/entry', {
    method: 'POST',
    headers,
    body: JSON.stringify({ api: API, version: 1, method, params }),
  });
  return res.json();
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

async function openPage(context, host) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('request', (r) => {
    if (!r.url().startsWith(host.url + '/')) problems.push('request elsewhere: ' + r.url());
  });
  page.setDefaultTimeout(10000);
  await page.goto(host.url + '/');
  return { page, problems };
}

async function rulesTest(context, host) {
  const { page, problems } = await openPage(context, host);
  const row = (name) => page.locator('#rule-rows tr', { has: page.getByRole('cell', { name, exact: true }) });
  const status = page.locator('#status');
  const portA = await freePort();
  const portB = await freePort();

  await step('the empty table is shown', async () => {
    await page.getByText('No rules yet').waitFor();
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Customized log rules');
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
    await page.getByLabel('Protocol').selectOption('tcp');
    await page.getByLabel('Port', { exact: true }).fill(String(portA));
    await page.getByLabel('Use SSL').check();
    await page.getByLabel('Port', { exact: true }).press('Enter');
    await dialog.waitFor({ state: 'hidden' });
    await status.getByText('Rule “web-1” created.').waitFor();
    // The status is shown before the table is redrawn.
    await row('web-1').waitFor();
    const cells = await row('web-1').locator('td').allTextContents();
    assert.deepEqual(cells.slice(0, 5), ['web-1', '<%pri%>%msg%', 'tcp', String(portA), 'Yes']);
    const stored = await apiCall(host, 'get', { name: 'web-1' });
    assert.deepEqual(stored.data, {
      name: 'web-1', format: '<%pri%>%msg%', protocol: 'tcp', port: portA, ssl: true, enable: false,
    });
  });

  await step('a port given as text shows the field error; Escape closes', async () => {
    const opener = page.getByRole('button', { name: 'New rule' });
    await opener.click();
    await page.getByLabel('Name', { exact: true }).fill('web-2');
    await page.getByLabel('Port', { exact: true }).fill('syslog');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.locator('#f-port-error').getByText('wrong type').waitFor();
    assert.equal(await page.getByLabel('Port', { exact: true }).getAttribute('aria-invalid'), 'true');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'new-rule');
    assert.equal((await apiCall(host, 'list')).data.total, 1);
  });

  await step('a port already taken is explained at the port field', async () => {
    await page.getByRole('button', { name: 'New rule' }).click();
    await page.getByLabel('Name', { exact: true }).fill('web-3');
    await page.getByLabel('Protocol').selectOption('tcp');
    await page.getByLabel('Port', { exact: true }).fill(String(portA));
    await page.getByRole('button', { name: 'Create' }).click();
    await page.locator('#f-port-error').getByText('already in use').waitFor();
    await page.locator('#form-error').getByText('already used by another rule').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
  });

  await step('edit and rename the rule', async () => {
    await page.getByRole('button', { name: 'Edit web-1', exact: true }).click();
    assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), 'web-1');
    assert.equal(await page.getByLabel('Port', { exact: true }).inputValue(), String(portA));
    await page.getByLabel('Name', { exact: true }).fill('web-renamed');
    await page.getByLabel('Port', { exact: true }).fill(String(portB));
    await page.getByRole('button', { name: 'Save' }).click();
    await status.getByText('renamed to “web-renamed”').waitFor();
    await row('web-renamed').waitFor();
    assert.equal(await row('web-1').count(), 0);
    assert.equal(await row('web-renamed').locator('td').nth(3).textContent(), String(portB));
    const list = await apiCall(host, 'list');
    assert.deepEqual(list.data.items.map((r) => [r.name, r.port]), [['web-renamed', portB]]);
  });

  await step('enable and disable with the switch', async () => {
    const toggle = page.getByRole('switch', { name: 'Enabled: web-renamed' });
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    await toggle.click();
    await status.getByText('Rule “web-renamed” enabled.').waitFor();
    await page.waitForFunction(() =>
      document.querySelector('button.switch').getAttribute('aria-checked') === 'true');
    assert.equal((await apiCall(host, 'get', { name: 'web-renamed' })).data.enable, true);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'web-renamed');
    // Enabled, the rule listens (TLS, as it has ssl) and writes what it receives.
    await sendTls(portB, '<14>Dec 23 20:00:00 box app: hello from the page test');
    await waitForFile(path.join(host.dir, 'share', 'web-renamed.log'), 'hello from the page test');
    await page.keyboard.press('Space');
    await status.getByText('Rule “web-renamed” disabled.').waitFor();
    assert.equal((await apiCall(host, 'get', { name: 'web-renamed' })).data.enable, false);
    assert.equal(await listening(portB), false, 'the port closes when the rule is disabled');
    await page.waitForFunction(() =>
      document.querySelector('button.switch').getAttribute('aria-checked') === 'false');
  });

  await step('delete asks first; Escape keeps the rule', async () => {
    await page.getByRole('button', { name: 'Delete web-renamed', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('“web-renamed” will be removed').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'delete-cancel');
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

async function tokenTest(context, host, token) {
  const { page, problems } = await openPage(context, host);
  await step('with a token configured the page asks for it', async () => {
    const dialog = page.getByRole('dialog', { name: 'Access token' });
    await dialog.waitFor();
    await page.getByLabel('Token', { exact: true }).fill('not-the-token');
    await page.getByLabel('Token', { exact: true }).press('Enter');
    await dialog.getByText('That token was not accepted.').waitFor();
    await page.getByLabel('Token', { exact: true }).fill(token);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('No rules yet').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('qarn-token')), token);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('#connection').getByText('Connected').waitFor();
    // 401s are expected here; anything else is not.
    assert.deepEqual(problems.filter((p) => !p.includes('401')), []);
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
  const hosts = [];
  let context = null;
  try {
    const host = await startHost(path.join(dir, 'open'));
    hosts.push(host);
    const token = 'page-token-5be1d2';
    fs.mkdirSync(path.join(dir, 'guarded'));
    fs.writeFileSync(path.join(dir, 'token'), token + '\n', { mode: 0o600 });
    const guarded = await startHost(path.join(dir, 'guarded'), ['--token-file', path.join(dir, 'token')]);
    hosts.push(guarded);

    context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
      executablePath,
      headless: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    await rulesTest(context, host);
    await tokenTest(context, guarded, token);
    assert.ok(!guarded.log().includes(token), 'token in the host log');
  } catch (e) {
    if (failed === 0) {
      failed += 1;
      console.log('FAIL set-up\n' + (e.stack || e));
    }
  } finally {
    if (context) await context.close();
    for (const h of hosts) {
      h.child.kill('SIGTERM');
      // Engines outlive the host: stop those of this store.
      spawnSync(hostBin, ['shutdown', '--store', path.join(h.dir, 'rules.db')], { stdio: 'inherit' });
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed === 0 ? 0 : 1);
}

main();
