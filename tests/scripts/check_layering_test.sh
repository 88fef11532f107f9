#!/usr/bin/env bash
# check_layering_test.sh CHECK_LAYERING: the include check of scripts/check-layering, with
# the real floors, on a tiny tree of its own: the tree passes as made, and each upward
# include or doubly owned include folder injected into it fails the check.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# One header per floor, each including only what its floor stands on.
make_tree() {
  rm -rf "$work/tree"
  local header
  for header in logging/include/hvl_logging/Log.h session_handler/ports/include/oska_ports/Port.h \
                session_handler/include/session_handler/Machine.h messages/include/messages/Factory.h \
                platform/crypto/include/dornek/sec/crypto/Api.h service/include/service/Root.h; do
    mkdir -p "$work/tree/$(dirname "$header")"
    echo '#pragma once' > "$work/tree/$header"
  done
  echo '#include "hvl_logging/Log.h"' >> "$work/tree/session_handler/ports/include/oska_ports/Port.h"
  echo '#include "oska_ports/Port.h"' >> "$work/tree/session_handler/include/session_handler/Machine.h"
  printf '#include "oska_ports/Port.h"\n#include "dornek/sec/crypto/Api.h"\n' \
    >> "$work/tree/messages/include/messages/Factory.h"
  printf '#include "messages/Factory.h"\n#include "session_handler/Machine.h"\n' \
    >> "$work/tree/service/include/service/Root.h"
}

make_tree
"$check" --includes-only --source-dir "$work/tree" > "$work/out" 2>&1 || { cat "$work/out"; fail "the clean tree fails"; }

# <file to inject into> <line injected> <expected complaint>
cases=(
  "session_handler/ports/include/oska_ports/Port.h|#include \"session_handler/Machine.h\"|runs up a floor: session_handler/ports (ground) includes session_handler/Machine.h"
  "session_handler/include/session_handler/Machine.h|#include <messages/Factory.h>|runs up a floor: session_handler (core) includes messages/Factory.h"
  "session_handler/include/session_handler/Machine.h|#include \"dornek/sec/crypto/Api.h\"|runs up a floor: session_handler (core) includes dornek/sec/crypto/Api.h"
  "messages/src/Factory.cpp|  #  include \"service/Root.h\"|runs up a floor: messages (adapters) includes service/Root.h"
  "platform/crypto/include/dornek/sec/crypto/Api.h|#include \"oska_ports/Port.h\"|runs up a floor: platform/crypto (platform) includes oska_ports/Port.h"
  "service/include/messages/Extra.h|#pragma once|include folder messages/ has two owners"
)
for case in "${cases[@]}"; do
  IFS='|' read -r file line expected <<< "$case"
  make_tree
  mkdir -p "$work/tree/$(dirname "$file")"
  echo "$line" >> "$work/tree/$file"
  if "$check" --includes-only --source-dir "$work/tree" > "$work/out" 2>&1; then
    fail "passes with '$line' in $file"
  fi
  grep -qF "$expected" "$work/out" || { cat "$work/out"; fail "no '$expected' for $file"; }
done
echo "PASS"
