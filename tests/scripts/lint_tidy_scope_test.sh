#!/usr/bin/env bash
# lint_tidy_scope_test.sh LINT: which translation units `scripts/lint tidy` hands clang-tidy,
# in a scratch repository with its own marker: only what changed since the marked commit,
# the units that include a changed header, and every unit when the configuration, the
# versions or the history no longer match the marker.
set -euo pipefail
lint=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/repo/scripts" "$work/repo/.ci" "$work/repo/src" "$work/repo/build"

# clang-tidy records what it was given; ninja reports b.cpp including inc.h, in the
# build-relative paths that ccache's base_dir leaves in the records, and with PARTIAL set
# no record of c.cpp, as in a tree not fully built.
cat > "$work/bin/clang-tidy" <<'SHIM'
#!/bin/sh
for arg in "$@"; do case $arg in *.cpp) echo "$arg" >> "$WORK/checked" ;; esac; done
SHIM
cat > "$work/bin/ninja" <<'SHIM'
#!/bin/sh
cat <<'DEPS'
src/CMakeFiles/x.dir/a.cpp.o: #deps 2, deps mtime 1 (VALID)
    ../src/a.cpp
    /usr/include/stdc-predef.h

src/CMakeFiles/x.dir/b.cpp.o: #deps 3, deps mtime 1 (VALID)
    ../src/b.cpp
    ../src/inc.h
    /usr/include/stdc-predef.h

DEPS
[ -n "${PARTIAL:-}" ] || printf 'src/CMakeFiles/x.dir/c.cpp.o: #deps 1, deps mtime 1 (VALID)\n    ../src/c.cpp\n'
SHIM
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" WORK="$work"

cd "$work/repo"
cp "$lint" scripts/lint
echo 'Checks: -*' > .clang-tidy
echo 'int a();' > src/a.cpp
echo '#include "inc.h"' > src/b.cpp
echo 'int c();' > src/c.cpp
echo '#pragma once' > src/inc.h
for unit in a b c; do
  echo "{\"directory\": \"$PWD/build\", \"command\": \"c++ -c ../src/$unit.cpp\", \"file\": \"../src/$unit.cpp\"}"
done |
  paste -sd, | sed 's/.*/[&]/' > build/compile_commands.json
git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm base
scripts/lint tidy-mark >/dev/null
commit() { git add -A && git -c user.name=t -c user.email=t@t commit -qm "$1"; }
commit marker

fail() { echo "FAIL: $*" >&2; exit 1; }
passed=0
expect() {  # expect <name> <units checked, sorted, space-separated>
  rm -f "$work/checked"
  scripts/lint tidy >"$work/out" 2>&1 || { cat "$work/out"; fail "$1: lint failed"; }
  local got
  touch "$work/checked"
  got=$(sort "$work/checked" | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$2" ] || { cat "$work/out"; fail "$1: checked '$got', expected '$2'"; }
  passed=$((passed + 1))
}

expect "nothing changed" ""
echo 'int a2();' >> src/a.cpp
expect "changed source, not committed" "src/a.cpp"
commit "a changed"
expect "changed source, committed" "src/a.cpp"
echo '// more' >> src/inc.h
expect "changed header" "src/a.cpp src/b.cpp"
PARTIAL=1 expect "changed header, build not complete" "src/a.cpp src/b.cpp src/c.cpp"
git checkout -q -- src/inc.h
echo 'Checks: -*,bugprone-*' > .clang-tidy
expect "changed configuration" "src/a.cpp src/b.cpp src/c.cpp"
git checkout -q -- .clang-tidy
sed -i 's/^clang-tidy .*/clang-tidy 0.0-older/' .ci/tidy-clean-at
expect "other clang-tidy version" "src/a.cpp src/b.cpp src/c.cpp"
git checkout -q -- .ci/tidy-clean-at
sed -i "s/^commit .*/commit $(printf '%040d' 0)/" .ci/tidy-clean-at
expect "marked commit not in the history" "src/a.cpp src/b.cpp src/c.cpp"
echo "lint tidy scope test: $passed passed, 0 failed"
