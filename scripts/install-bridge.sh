#!/usr/bin/env bash
# Installs the WhatsApp bridge's Node packages (bridge/) with `npm ci` when
# its lock file changed since the last install (a stamp in node_modules holds
# the lock file's checksum), so a second run does nothing.
# Node 20 or later with npm must be on PATH: the machines come with it, and
# Debian 12's own nodejs package is 18, which the WhatsApp library refuses.
set -euo pipefail
bridge=$(cd "$(dirname "$0")/../bridge" && pwd)
stamp=$bridge/node_modules/.kelvo-lock-stamp
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "The WhatsApp bridge needs Node.js 20 or later with npm on PATH (e.g. from NodeSource's packages)." >&2
  exit 1
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if (( major < 20 )); then
  echo "The WhatsApp bridge needs Node.js 20 or later; $(command -v node) is $(node --version)." >&2
  exit 1
fi
sum=$(sha256sum "$bridge/package-lock.json" | cut -d' ' -f1)
[[ -f $stamp && $(cat "$stamp") == "$sum" ]] && exit 0
echo "Installing the bridge's Node packages (npm ci in bridge/)"
(cd "$bridge" && npm ci --no-audit --no-fund --loglevel=error)
echo "$sum" > "$stamp"
