#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each build in its own folder, each sanitizer on
# the tests where it can find something (CONTRIBUTING.md, "Sanitizers", says why):
#   build-asan/  AddressSanitizer and UndefinedBehaviorSanitizer: every test but the end-to-end
#                rows through the kernel backend
#   build-tsan/  ThreadSanitizer: the window, worker and posted-message tests, and the end-to-end
#                tests but the device-loss sweep and the rows through the kernel backend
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
# As in the plain run, twice as many tests as cores: the end-to-end tests mostly wait.
test_jobs="$(( 2 * jobs ))"
suppressions="$(pwd)/tests/sanitizers"
# The end-to-end rows through the kernel backend: the same window, worker and loader code as
# through the socket, with the FireWire backend's own code covered by its tests and fuzz target.
kernel_rows='ThroughKernel'

if [[ "${which}" != tsan ]]; then
  echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
  start=${SECONDS}
  cmake --preset asan
  cmake --build --preset asan -j "${jobs}"
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:suppressions=${suppressions}/asan.supp" \
  LSAN_OPTIONS="suppressions=${suppressions}/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j "${test_jobs}" --timeout 900 \
      -E "${kernel_rows}"
  echo "== asan: $((SECONDS - start)) s"
fi

if [[ "${which}" != asan ]]; then
  echo "== ThreadSanitizer"
  start=${SECONDS}
  cmake --preset tsan
  # The simulator is started by the tests that drive a whole update through its socket.
  cmake --build --preset tsan -j "${jobs}" --target main_window_test update_window_test \
    discovery_window_test update_flow_test posted_messages_test update_worker_test e2e_test \
    fw_update_cli_test ieee1394-fw-update ieee1394-bus-sim
  export TSAN_OPTIONS="suppressions=${suppressions}/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
  ctest --test-dir build-tsan --output-on-failure -j "${test_jobs}" --timeout 900 \
    -L '^(app|platform_ui|worker)$'
  ctest --test-dir build-tsan --output-on-failure -j "${test_jobs}" --timeout 900 \
    -L '^e2e$' -E "${kernel_rows}|DeviceLossTest\\."
  echo "== tsan: $((SECONDS - start)) s"
fi
