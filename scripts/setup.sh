#!/usr/bin/env bash
# Installs everything the program and its tests need on Debian 12, then builds the front end and
# the native program. Safe to run again: every step is skipped or repeated harmlessly.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

APT_OPTS=(-y -q -o DPkg::Lock::Timeout=900 -o Dpkg::Options::=--force-confold)
export DEBIAN_FRONTEND=noninteractive

mapfile -t PACKAGES < <(grep -v -E '^\s*(#|$)' scripts/apt-packages.txt)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  say "Installing Debian packages: ${missing[*]}"
  "${SUDO[@]}" apt-get "${APT_OPTS[@]}" update >/tmp/zemta-apt-update.log 2>&1 ||
    die "apt-get update failed (see /tmp/zemta-apt-update.log); check the network and apt sources"
  if ! "${SUDO[@]}" apt-get "${APT_OPTS[@]}" install --no-install-recommends "${missing[@]}" \
      >/tmp/zemta-apt-install.log 2>&1; then
    tail -n 20 /tmp/zemta-apt-install.log >&2
    die "could not install: ${missing[*]} (full log: /tmp/zemta-apt-install.log)"
  fi
fi

NODE_MAJOR=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
[ "$NODE_MAJOR" -ge 20 ] || die "Node.js 20 or later is needed (found $(node --version 2>/dev/null || echo none))"

if [ -f web/package.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    say "Installing front-end packages"
    (cd web && npm ci --no-audit --no-fund --loglevel=error) || die "npm ci failed in web/"
  fi
  # Rebuilt only when a source of it is newer than the last build, so running again is quick and
  # leaves dist/ alone while something serves it.
  if [ ! -f web/dist/index.html ] ||
      [ -n "$(find web/src web/public web/index.html web/vite.config.ts web/tsconfig.json web/package-lock.json \
        -newer web/dist/index.html -print -quit 2>/dev/null)" ]; then
    say "Building the front end"
    (cd web && npm run --silent build) || die "the front-end build failed"
  fi
fi

# The independent event-stream parser that the native reader's differential test runs under node.
ORACLE=tests/sse/oracle
if [ -f "$ORACLE/package.json" ]; then
  if [ ! -d "$ORACLE/node_modules" ] || [ "$ORACLE/package-lock.json" -nt "$ORACLE/node_modules/.package-lock.json" ]; then
    say "Installing the event-stream test oracle"
    (cd "$ORACLE" && npm ci --no-audit --no-fund --loglevel=error) || die "npm ci failed in $ORACLE/"
  fi
fi

PRESET="${ZEMTA_PRESET:-default}"
say "Building the native program ($PRESET)"
cmake --preset "$PRESET" >/dev/null || die "cmake configure failed"
cmake --build --preset "$PRESET" -j "$(jobs_count)" || die "the native build failed"
