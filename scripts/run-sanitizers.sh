#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each build in its own folder:
#   build-asan/  every test, with AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan/  the window, worker and end-to-end tests, with ThreadSanitizer
# Any report fails the run. Qt itself is not instrumented: the suppressions in
# tests/sanitizers/ name only reports that arise inside Qt or the system's libraries.
#   bash scripts/run-sanitizers.sh [asan|tsan]   both by default
set -euo pipefail
cd "$(dirname "$0")/.."

which="${1:-all}"
case "${which}" in
  all|asan|tsan) ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
jobs="$(nproc)"
suppressions="$(pwd)/tests/sanitizers"

if [[ "${which}" != tsan ]]; then
  echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
  start=${SECONDS}
  cmake --preset asan
  cmake --build --preset asan -j "${jobs}"
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  LSAN_OPTIONS="suppressions=${suppressions}/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j "${jobs}" --timeout 900
  echo "== asan: $((SECONDS - start)) s"
fi

if [[ "${which}" != asan ]]; then
  echo "== ThreadSanitizer: the window, worker and end-to-end tests"
  start=${SECONDS}
  cmake --preset tsan
  # The simulator is started by the tests that drive a whole update through its socket.
  cmake --build --preset tsan -j "${jobs}" --target main_window_test update_window_test \
    discovery_window_test update_flow_test posted_messages_test update_worker_test e2e_test \
    ieee1394-bus-sim
  TSAN_OPTIONS="suppressions=${suppressions}/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "${jobs}" --timeout 900 \
      -L '^(app|platform_ui|worker|e2e)$'
  echo "== tsan: $((SECONDS - start)) s"
fi
