#!/usr/bin/env bash
# oska-provision installs every file the service and the backend read durably: written to a
# temporary file beside the target, synced, renamed over it, and the folder synced after the
# rename. Shims of sync and mv on PATH record the calls (and then run the real commands), so
# the order is checked without tracing; a shim that fails one step checks that a failed write
# leaves the old file as it was.
#   provision_durable_install_test.sh OSKA_PROVISION
set -euo pipefail
provision=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

shims="$work/shims"
mkdir "$shims"
real_sync=$(command -v sync) real_mv=$(command -v mv) real_install=$(command -v install)
cat > "$shims/sync" <<SHIM
#!/bin/sh
echo "sync \$*" >> "$work/calls"
case "\${FAIL_SYNC_OF:-}" in ?*) case "\$1" in *\$FAIL_SYNC_OF*) exit 1 ;; esac ;; esac
exec $real_sync "\$@"
SHIM
cat > "$shims/mv" <<SHIM
#!/bin/sh
echo "mv \$*" >> "$work/calls"
exec $real_mv "\$@"
SHIM
# A write that stops halfway: the first 20 bytes, then an error, like a full disk.
cat > "$shims/install" <<SHIM
#!/bin/sh
if [ -n "\${FAIL_WRITE_OF:-}" ]; then
  for target; do :; done
  eval "source=\\\${\$((\$# - 1))}"
  case "\$target" in *\$FAIL_WRITE_OF*) head -c 20 "\$source" > "\$target"; exit 1 ;; esac
fi
exec $real_install "\$@"
SHIM
chmod +x "$shims"/*
run() { PATH="$shims:$PATH" "$provision" "$@"; }

# Every ZEPH and backend file: sync of the temporary file, rename, sync of its folder.
run --out "$work/pki" >/dev/null
for target in zeph/ECU_BASE_CERT.key.pem zeph/ECU_BASE_CERT.chain.pem zeph/PRODUCT_PKI_ROOT_CERT.cert.pem \
              backend/agent.key.pem backend/agent.chain.pem backend/root.cert.pem; do
  path="$work/pki/$target" folder=$(dirname "$work/pki/$target")
  temporary="$folder/.$(basename "$target").new"
  expected=$(printf 'sync %s\nmv -f %s %s\nsync %s' "$temporary" "$temporary" "$path" "$folder")
  if ! grep -A2 -x -F "sync $temporary" "$work/calls" | grep -q .; then
    fail "$target: its temporary file was never synced"
  elif [ "$(grep -A2 -x -F "sync $temporary" "$work/calls")" != "$expected" ]; then
    fail "$target: expected"$'\n'"$expected"$'\n'"got"$'\n'"$(grep -A2 -x -F "sync $temporary" "$work/calls")"
  fi
  [ -s "$path" ] || fail "$target is empty"
  [ "$(stat -c %a "$path")" = 600 ] || fail "$target has mode $(stat -c %a "$path")"
done
# The folders it made are synced in their parents.
grep -q -x -F "sync $work/pki" "$work/calls" || fail "the new zeph/ and backend/ folders: $work/pki never synced"

# The revocation list, the file operators install while the service runs.
: > "$work/calls"
list="$work/pki/zeph/root.crl.pem"
run --out "$work/pki" --crl root >/dev/null
expected=$(printf 'sync %s\nmv -f %s %s\nsync %s' "$work/pki/zeph/.root.crl.pem.new" \
  "$work/pki/zeph/.root.crl.pem.new" "$list" "$work/pki/zeph")
[ "$(cat "$work/calls")" = "$expected" ] || fail "revocation list: expected"$'\n'"$expected"$'\n'"got"$'\n'"$(cat "$work/calls")"
grep -q -- "-----BEGIN X509 CRL-----" "$list" || fail "the revocation list holds no CRL"

# A failed step leaves the list that was there: a write that stops halfway, a sync that fails.
cp "$list" "$work/old.crl.pem"
for fault in FAIL_WRITE_OF FAIL_SYNC_OF; do
  if env "$fault=.root.crl.pem.new" PATH="$shims:$PATH" "$provision" --out "$work/pki" --crl root \
      --revoke "$work/pki/backend/agent.chain.pem" >"$work/out" 2>&1; then
    fail "$fault: oska-provision reported success"
  fi
  cmp -s "$list" "$work/old.crl.pem" || fail "$fault: the installed list changed"
  [ ! -e "$work/pki/zeph/.root.crl.pem.new" ] || fail "$fault: the temporary file was left behind"
  grep -q "cannot write $list; it is left as it was" "$work/out" || fail "$fault: no message naming the list: $(cat "$work/out")"
done

if [ $failures -ne 0 ]; then
  echo "provision_durable_install_test: $failures failures"
  exit 1
fi
echo "provision_durable_install_test: every file installed durably; a failed write keeps the old one"
