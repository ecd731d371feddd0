#!/usr/bin/env bash
# Builds everything twice and runs every test in both builds, side by side:
# build-test/ (Debug, AddressSanitizer and UndefinedBehaviorSanitizer, -Werror)
# and build-rel/ (Release, -O2 as the application's build in scripts/run.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/ensure-packages.sh"
# ccache finds earlier builds of the same sources in any clone folder; on a
# miss it takes the headers from the compiler's own dependency list instead
# of running the preprocessor once more (depend mode).
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
jobs=$(nproc)

# One build and its tests. CTest gives every test its environment: its own
# home under <build>/testhome, offscreen Qt and the sanitizer options
# (cmake/Ordanix.cmake).
build_and_test() {
  local build=$1
  shift
  # Ninja keeps every core busy to the end; a folder configured earlier keeps
  # its generator.
  local generator=()
  [ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S "$top" -B "$build" "${generator[@]}" -DORDANIX_TESTS=ON "$@" >/dev/null
  cmake --build "$build" -j"$jobs"
  (cd "$build" && ctest --output-on-failure -j"$jobs")
}

# The Release run goes on in the background; its output is shown after the
# sanitizer run's. The sanitizer build compiles its sources in batches
# (cmake/Ordanix.cmake), where the headers they share cost most; the Release
# build compiles each on its own, so a missing include cannot hide. The
# sanitizer build keeps line tables only (-g1), all its reports need: a
# debugger's view wants a build folder of its own.
# (No -Werror in the Release build: GCC 12 gives false -Wrestrict warnings on
# std::string at -O2.)
mkdir -p "$top/build-rel"
release_log="$top/build-rel/test.log"
build_and_test "$top/build-rel" -DCMAKE_BUILD_TYPE=Release -DORDANIX_SANITIZE=OFF -DORDANIX_WERROR=OFF \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" >"$release_log" 2>&1 &
release=$!
status=0
build_and_test "$top/build-test" -DCMAKE_BUILD_TYPE=Debug -DORDANIX_SANITIZE=ON -DORDANIX_WERROR=ON \
  -DORDANIX_BATCHES=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 || status=$?
release_status=0
wait "$release" || release_status=$?
echo
echo "==== Release build and tests (build-rel/) ===="
cat "$release_log"
if [ "$status" -ne 0 ]; then echo "FAILED: the sanitizer build or its tests (build-test/)" >&2; fi
if [ "$release_status" -ne 0 ]; then echo "FAILED: the Release build or its tests (build-rel/)" >&2; fi
[ "$status" -eq 0 ] && [ "$release_status" -eq 0 ]
