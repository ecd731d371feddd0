#!/usr/bin/env bash
# Builds Ordanix and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/ensure-packages.sh"
build="$top/build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORDANIX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ ! -x "$build/bin/ordanix" ]; then
  echo "The Ordanix application window is not built yet: the libraries and their tests are." >&2
  echo "Run scripts/test.sh to build and test them." >&2
  exit 1
fi
exec "$build/bin/ordanix" "$@"
