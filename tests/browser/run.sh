#!/bin/sh
# Runs the admin page test in headless Chromium. Exit 77 (skipped) only when
# node or chromium is not installed at all.
#   run.sh QARN_HOST_BIN MODULE_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is not installed" >&2
  exit 77
fi
if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
  echo "SKIP: chromium is not installed" >&2
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/axe-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund >&2)
fi
exec node "$here/page_test.js" "$@"
