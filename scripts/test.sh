#!/usr/bin/env bash
# Set-up, build, then every test; then the unit and protocol tests once more under AddressSanitizer
# and UndefinedBehaviorSanitizer (./build-asan), and each fuzz target for a short while
# (./build-fuzz, clang). SANITIZE=0 or FUZZ_SECONDS=0 leaves out those two.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 600)

if [ "${SANITIZE:-1}" != 0 ]; then
  # The end-to-end suites stay on the build above: here only what runs in one process or
  # against the server binary. The window screenshots stay there too: under Xvfb the desktop's
  # own libraries (D-Bus) keep allocations the leak checker reports as ours.
  ASAN_DIR=${ASAN_BUILD_DIR:-build-asan}
  cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_ASAN=ON \
    -DTOLVANE_E2E=OFF >/dev/null
  cmake --build "$ASAN_DIR" -j "$(nproc)"
  (cd "$ASAN_DIR" &&
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --output-on-failure -j "$(nproc)" --timeout 900 -LE 'e2e|windows')
fi

if [ "${FUZZ_SECONDS:-15}" != 0 ]; then
  bash scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-15}"
fi
