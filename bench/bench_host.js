// Starts `qarn-host serve` for the browser benchmarks: on a free loopback
// port, over the store and share of `dir` (the share given to the engines'
// user), with `extra` options after those. Unless `extra` says otherwise the
// host needs a fresh random token (DIR/token). Resolves with the child, its
// exit, its port, its URL and its token once it listens.
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.dirname(__dirname);
const { giveToEngines } = require(path.join(ROOT, 'tests', 'support', 'engine_share.js'));

function startHost(bindir, moddir, dir, extra = [], timeoutMs = 20000) {
  fs.mkdirSync(path.join(dir, 'share'), { recursive: true });
  giveToEngines(path.join(dir, 'share'));
  let token;
  if (!extra.some((a) => a.startsWith('--no-token') || a.startsWith('--token-file'))) {
    token = crypto.randomBytes(16).toString('hex');
    fs.writeFileSync(path.join(dir, 'token'), token + '\n', { mode: 0o600 });
    extra = ['--token-file', path.join(dir, 'token'), ...extra];
  }
  const child = spawn(path.join(bindir, 'qarn-host'), [
    'serve', '--listen', '127.0.0.1:0', '--modules', moddir,
    '--store', path.join(dir, 'rules.db'), '--share', path.join(dir, 'share'), ...extra,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return new Promise((resolve, reject) => {
    let log = '';
    const timer = setTimeout(() => reject(new Error('host did not start:\n' + log)), timeoutMs);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(log);
      if (m) {
        clearTimeout(timer);
        child.stderr.removeAllListeners('data');
        child.stderr.resume();
        const port = Number(m[1]);
        resolve({ child, exited, port, url: 'http://127.0.0.1:' + port + '/', token });
      }
    });
  });
}

module.exports = { startHost };
