#!/usr/bin/env bash
# bootstrap_lock_test.sh BOOTSTRAP: while the lock is held, bootstrap waits and tries again;
# when it stays held past the limit, bootstrap gives up with a clear message.
set -euo pipefail
bootstrap=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# Nothing is installed; apt-get is locked for the first LOCKED_CALLS calls.
cat > "$work/bin/dpkg-query" <<'SHIM'
#!/bin/sh
exit 1
SHIM
cat > "$work/bin/apt-get" <<'SHIM'
#!/bin/sh
count=$(($(cat "$WORK/calls" 2>/dev/null || echo 0) + 1))
echo "$count" > "$WORK/calls"
if [ "$count" -le "$LOCKED_CALLS" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
echo "$*" >> "$WORK/apt.log"
SHIM
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" WORK="$work" BOOTSTRAP_LOCK_RETRY_S=0.2

fail() { echo "FAIL: $*" >&2; exit 1; }

# Locked for three calls: waits, then updates and installs.
LOCKED_CALLS=3 BOOTSTRAP_LOCK_WAIT_S=30 "$bootstrap" >"$work/out" 2>&1 || { cat "$work/out"; fail "bootstrap gave up"; }
grep -q 'package manager is busy' "$work/out" || fail "no waiting message"
[ "$(cat "$work/calls")" = 5 ] || fail "expected 3 locked tries, update and install; got $(cat "$work/calls") calls"
grep -q '^-o DPkg::Lock::Timeout=60 install -y' "$work/apt.log" || { cat "$work/apt.log"; fail "no install after the wait"; }

# Locked for good: gives up after the limit with the reason.
rm -f "$work/calls" "$work/apt.log"
if LOCKED_CALLS=1000 BOOTSTRAP_LOCK_WAIT_S=1 "$bootstrap" >"$work/out" 2>&1; then fail "bootstrap succeeded while locked"; fi
grep -q 'stayed locked for 1 s' "$work/out" || { cat "$work/out"; fail "no give-up message"; }
echo "bootstrap lock test: 2 passed, 0 failed"
