#!/usr/bin/env bash
# Installs the page's build and test packages into page/node_modules exactly
# as page/package-lock.json lists them, unless that lock is installed already.
# Used by scripts/setup.sh and by the build's configure step; safe to run from
# several builds at once.
set -euo pipefail
cd "$(dirname "$0")/../page"
stamp=node_modules/.installed-package-lock.json
installed() { [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; }
installed && exit 0

lock="${TMPDIR:-/tmp}/launcher-page-deps-$(id -u)-$(pwd | cksum | cut -d' ' -f1).lock"
exec 9>"$lock"
flock 9
installed && exit 0
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
