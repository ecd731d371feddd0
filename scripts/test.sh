#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/ensure-packages.sh"
build="$top/build-test"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DORDANIX_SANITIZE=ON -DORDANIX_WERROR=ON -DORDANIX_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
# Tests never touch the user's own home, data, config or Desktop folders.
export ORDANIX_SOURCE_DIR="$top" ORDANIX_BUILD_DIR="$build"
export HOME="$build/testhome" XDG_DATA_HOME="$build/testhome/data" XDG_CONFIG_HOME="$build/testhome/config"
export XDG_DESKTOP_DIR="$build/testhome/Desktop"
rm -rf "$HOME" && mkdir -p "$XDG_DESKTOP_DIR"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
