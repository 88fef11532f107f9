#!/usr/bin/env bash
# scripts/check-environment-reads passes on this tree and fails, naming the file, on a tree
# where a library reads the environment; the roots and harnesses may read their own.
#   check_environment_reads_test.sh <script> <source dir>
set -euo pipefail
script=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$script" "$source_dir"

mkdir -p "$work/platform/lib/src" "$work/service/src" "$work/tools/tool/src" "$work/tests/unit"
for root in service/src tools/tool/src tests/unit; do
  printf '#include <cstdlib>\nconst char* Root() { return std::getenv("OSKA_STATE_DIR"); }\n' >"$work/$root/Root.cpp"
done
bash "$script" "$work"

for read in 'std::getenv("OSKA_BROKER_URL")' 'secure_getenv("X")' 'environ[0]' 'sd_notify(0, "READY=1")'; do
  printf '#include <cstdlib>\nvoid Library() { auto value = %s; (void)value; }\n' "$read" >"$work/platform/lib/src/Library.cpp"
  if output=$(bash "$script" "$work"); then
    echo "FAIL: a library that calls $read passed" >&2
    exit 1
  fi
  grep -q 'platform/lib/src/Library.cpp:2:' <<<"$output" || { echo "FAIL: not named: $output" >&2; exit 1; }
  if grep -qE '^(service|tools|tests)/' <<<"$output"; then
    echo "FAIL: a root was named: $output" >&2
    exit 1
  fi
done
echo "PASS"
