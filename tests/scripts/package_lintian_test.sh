#!/usr/bin/env bash
# Builds the Debian packages of the build folder (cpack -G DEB, into a folder of its own) and
# runs lintian on every one of them, the debug-symbol packages included; fails on any error
# lintian reports and shows its warnings. Skips (exit 77) when lintian is not installed: scripts/bootstrap
# installs it.
#   package_lintian_test.sh BUILD_DIR CPACK
set -euo pipefail
build_dir=$1 cpack=$2

if ! command -v lintian >/dev/null 2>&1; then
  echo "package_lintian_test: lintian is not installed (scripts/bootstrap installs it); skipped"
  exit 77
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build_dir" && "$cpack" -G DEB -B "$out") >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"; echo "package_lintian_test: cpack failed" >&2; exit 1
}

packages=("$out"/*.deb "$out"/*.ddeb)
if [ ${#packages[@]} -ne 4 ]; then
  echo "package_lintian_test: expected 4 packages, cpack made ${#packages[@]}: ${packages[*]##*/}" >&2
  exit 1
fi

failed=0
for package in "${packages[@]}"; do
  # Root runs (the CI containers) make lintian warn about itself on standard error only.
  report=$(lintian --tag-display-limit 0 "$package" 2>/dev/null) || true
  errors=$(printf '%s\n' "$report" | grep -E '^E: ' || true)
  warnings=$(printf '%s\n' "$report" | grep -E '^W: ' || true)
  echo "${package##*/}: $(printf '%s' "$errors" | grep -c . || true) errors, $(printf '%s' "$warnings" | grep -c . || true) warnings"
  if [ -n "$errors$warnings" ]; then
    printf '%s\n' "$errors" "$warnings" | grep .
  fi
  if [ -n "$errors" ]; then
    failed=1
  fi
done
exit $failed
