#!/usr/bin/env bash
# Runs client.mjs (the MCP TypeScript SDK client) against the server program.
# The SDK is installed with `npm ci` from the committed package-lock.json into
# a folder of the build tree, again only when the lock changes; without node
# and npm the test is skipped (exit 77).
#   run.sh <source root> <work folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$1
work=$2
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "skipped: node and npm are needed for the MCP SDK client test"
  exit 77
fi
sum=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$work/.lock-sum" 2>/dev/null)" != "$sum" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  printf '%s' "$sum" >"$work/.lock-sum"
fi
cp "$here/client.mjs" "$work/"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
node "$work/client.mjs" /usr/bin/python3 "$root" "$tmp/m.kestrix"
