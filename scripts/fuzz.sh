#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (into ./build-fuzz, or $FUZZ_BUILD_DIR) and runs each
# for --seconds N (default 60), or until it has run --runs R inputs when that comes first, --jobs J
# at a time (default: the number of processors), on the seeds of tools/make_fuzz_seeds and the
# corpus kept from earlier runs. Fails when a target crashes; the input that did it is kept in
# <build>/fuzz/artifacts. A fault of a target's own harness (exit code 3) is told apart.
#   bash scripts/fuzz.sh [--seconds N] [--runs R] [--jobs J] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=60
RUNS=-1
JOBS=$(nproc)
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_EACH=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_FUZZ=ON -DTOLVANE_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$(nproc)" --target fuzz_targets make_fuzz_seeds
if [ ${#TARGETS[@]} -eq 0 ]; then
  mapfile -t TARGETS < <(find "$BUILD/tests/fuzz" -maxdepth 1 -type f -name '*_fuzz' -printf '%f\n' | sort)
fi

OUT=$BUILD/fuzz
rm -rf "$OUT/seeds" "$OUT/logs"
mkdir -p "$OUT/seeds" "$OUT/logs" "$OUT/artifacts"
"$BUILD/tools/make_fuzz_seeds" "$OUT/seeds" >/dev/null
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 extra=()
  # Its connections end on threads of their own after an input returns, which libFuzzer's
  # per-input leak check takes for leaks; the sanitizer build's tests check those objects.
  [ "$t" = tcp_peer_fuzz ] && extra=(-detect_leaks=0)
  mkdir -p "$OUT/corpus/$t" "$OUT/seeds/$t"
  "$BUILD/tests/fuzz/$t" -max_total_time="$SECONDS_EACH" -runs="$RUNS" -timeout=30 -rss_limit_mb=2048 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$t-" "${extra[@]}" \
    "$OUT/corpus/$t" "$OUT/seeds/$t" >"$OUT/logs/$t.log" 2>&1 || echo "exit code $?" >>"$OUT/logs/$t.log"
}

echo "fuzz: ${#TARGETS[@]} targets, $SECONDS_EACH s each, $JOBS at a time"
running=0
for t in "${TARGETS[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true

printf '%-24s %14s %8s %10s %8s  %s\n' target executions seconds "exec/s" corpus result
passed=0
failed=0
for t in "${TARGETS[@]}"; do
  log=$OUT/logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  took=$(sed -nE 's/^Done [0-9]+ runs in ([0-9]+) second.*/\1/p' "$log" | tail -1)
  corpus=$(find "$OUT/corpus/$t" -type f | wc -l)
  if grep -q '^fuzz harness fault' "$log"; then
    result="FAILED: harness fault, not the code under test (see $log)"
    failed=$((failed + 1))
  elif grep -qE '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|ALARM: working on the last Unit|out-of-memory' "$log" \
      || [ -z "$runs" ]; then
    result="FAILED (see $log)"
    failed=$((failed + 1))
  else
    result=ok
    passed=$((passed + 1))
  fi
  printf '%-24s %14s %8s %10s %8s  %s\n' "$t" "${runs:--}" "${took:--}" "${rate:--}" "$corpus" "$result"
done
for t in "${TARGETS[@]}"; do
  if ! grep -q '^stat::number_of_executed_units' "$OUT/logs/$t.log" \
      || grep -qE '^==[0-9]+==ERROR|^SUMMARY: |^fuzz harness fault' "$OUT/logs/$t.log"; then
    echo "---- $t"; tail -40 "$OUT/logs/$t.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
