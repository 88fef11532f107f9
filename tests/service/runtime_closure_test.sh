#!/usr/bin/env bash
# The service's runtime closure (scripts/footprint --closure: the executable and every shared
# library the loader maps for it) holds the lite protobuf runtime and none of the libraries
# the service no longer needs: libsystemd and what it brings, the full protobuf runtime,
# the Poco libraries it does not use; and, with a limit, what it brings beyond the base every
# ECU image carries (scripts/footprint) is at most that many bytes, stripped.
#   runtime_closure_test.sh <scripts/footprint> <service executable> [<limit in bytes>]
set -euo pipefail
footprint=$1
service=$2
limit=${3:-0}
closure=$(bash "$footprint" --closure "$service")
unwanted='^(libsystemd|libgcrypt|libgpg-error|liblzma|libzstd|liblz4|libcap|libprotobuf\.so|libPocoUtil|libPocoXML)'
if grep -E "$unwanted" <<<"$closure"; then
  echo "runtime_closure_test: the service loads the libraries above; its whole closure:"
  echo "$closure"
  exit 1
fi
grep -q '^libprotobuf-lite\.so' <<<"$closure" || {
  echo "runtime_closure_test: the service does not load the lite protobuf runtime; its closure:"
  echo "$closure"
  exit 1
}
beyond=$(awk '$3 == "beyond" { sum += $2 } END { print sum + 0 }' <<<"$closure")
if [ "$limit" -gt 0 ] && [ "$beyond" -gt "$limit" ]; then
  echo "runtime_closure_test: $beyond bytes beyond the base, more than $limit; the closure:"
  echo "$closure"
  exit 1
fi
echo "runtime_closure_test: $(wc -l <<<"$closure") files, no libsystemd, lite protobuf runtime," \
  "$beyond bytes beyond the base"
