#!/usr/bin/env bash
# Builds the tests of every part that runs threads with ThreadSanitizer in
# build-tsan/ and runs them; fails on the first report. Arguments go to each
# test program (e.g. --gtest_repeat=3 --gtest_shuffle).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/ensure-packages.sh"
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
build="$top/build-tsan"
# Zindrel's queue and workers; the compressed-image writer (producer,
# consumer, block pool); the browser's copy and catalogue jobs, and its
# reading threads over damaged images; copy-out and the catalogue beside
# browsing threads; deferred calls, worker threads and the main-thread
# hand-off; dialogs asked for from workers.
programs=(zindrel_tests zindrel_thread_start_tests imagecodec_tests fileswin_tests fileswin_safety_tests fileswin_damage_tests apfs_copy_tests
  apfs_catalogue_tests foundation_tests framework_tests framework_widgets_tests controls_dialog_tests)
# GUI on also over a build-tsan/ configured without it before.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DORDANIX_TSAN=ON -DORDANIX_GUI=ON -DORDANIX_TESTS=ON >/dev/null
cmake --build "$build" --target "${programs[@]}" -j4
# Qt is not built with ThreadSanitizer: scripts/tsan-qt.supp keeps its own
# memory calls out of the reports (never a frame of ours).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/scripts/tsan-qt.supp"
export QT_QPA_PLATFORM=offscreen ORDANIX_SOURCE_DIR="$top" ORDANIX_BUILD_DIR="$build"
for program in "${programs[@]}"; do
  # A home of the program's own, as CTest gives it.
  home="$build/testhome/$program"
  rm -rf "$home"
  mkdir -p "$home/Desktop"
  echo "==== $program"
  (cd "$build/tests" && HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_DESKTOP_DIR="$home/Desktop" "./$program" "$@")
done
echo "ThreadSanitizer: no report in ${#programs[@]} test programs"
