// Readies a share folder for the rules' engines, for the browser test and
// the benchmarks written for node: as root, where engines run as the engine
// user (made here when missing, as the rule library itself would), the
// folder becomes that user's and the folders above it, up to the temporary
// folder, passable. Does
// nothing for other users.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ENGINE_USER = 'qarn-log';

function giveToEngines(share) {
  if (!process.getuid || process.getuid() !== 0) return;
  try {
    execFileSync('id', ['-u', ENGINE_USER], { stdio: 'ignore' });
  } catch (e) {
    execFileSync('useradd', ['--system', '--user-group', '--no-create-home',
      '--home-dir', '/nonexistent', '--shell', '/usr/sbin/nologin', ENGINE_USER], { stdio: 'ignore' });
  }
  execFileSync('chown', [ENGINE_USER + ':', share]);
  // Every folder between the temporary folder and the share (the test's
  // own) must let the engine user pass.
  const top = fs.realpathSync(os.tmpdir());
  for (let dir = path.dirname(fs.realpathSync(share)); dir.startsWith(top + path.sep);
    dir = path.dirname(dir)) {
    fs.chmodSync(dir, fs.statSync(dir).mode & 0o7777 | 0o711);
  }
}

module.exports = { giveToEngines };
