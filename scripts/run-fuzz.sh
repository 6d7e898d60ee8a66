#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each with libFuzzer, from the
# seeds in tests/fuzz/corpus/<target>/ and what earlier runs found (build-fuzz/corpus/).
#   bash scripts/run-fuzz.sh --ci       each target 25 seconds (CI)
#   bash scripts/run-fuzz.sh [SECONDS]  each target SECONDS, 600 by default
# A crash, a sanitizer report, a violated property or an input that takes over 10 seconds
# fails the run; the input is kept in build-fuzz/artifacts/<target>/ and replays with
#   build-fuzz/tests/<target>_fuzzer build-fuzz/artifacts/<target>/<file>
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--ci | SECONDS]" >&2; exit 2; }
seconds=600
case "${1:-}" in
  --ci) seconds=25 ;;
  "") ;;
  *) [[ "$1" =~ ^[1-9][0-9]*$ ]] || usage; seconds="$1" ;;
esac
[[ $# -le 1 ]] || usage

# clang, and the runtime of libFuzzer and the sanitizers, which clang only recommends.
FU_EXTRA_PACKAGES="clang libclang-rt-14-dev" bash scripts/install-deps.sh
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"

# Each input must finish within this many seconds; with the manual clock of the targets an
# input takes milliseconds, so a slow one is a loop or a wait that does not end.
input_timeout=10
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for target in image_file topology_scan discovery kernel_events; do
  work="build-fuzz/corpus/${target}"
  artifacts="build-fuzz/artifacts/${target}"
  mkdir -p "${work}" "${artifacts}"
  echo "== ${target}: ${seconds} s"
  start=${SECONDS}
  # The maximum input length defaults to the largest seed, which spans the target's layout.
  if ! "build-fuzz/tests/${target}_fuzzer" -max_total_time="${seconds}" \
      -timeout="${input_timeout}" -print_final_stats=1 -artifact_prefix="${artifacts}/" \
      "${work}" "tests/fuzz/corpus/${target}" > "build-fuzz/${target}.log" 2>&1; then
    failed+=("${target}")
    tail -n 60 "build-fuzz/${target}.log"
  fi
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|Done )' "build-fuzz/${target}.log" || true
  echo "== ${target}: $((SECONDS - start)) s"
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "Fuzzing failed: ${failed[*]} (inputs in build-fuzz/artifacts/)" >&2
  exit 1
fi
echo "Fuzzing passed: no crash, no sanitizer report, no slow input."
