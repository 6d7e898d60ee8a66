#!/usr/bin/env bash
# Installs what is missing, builds what the benchmarks need (optimised, into build-bench/) and
# runs them: one table of each figure against its baseline measured in the same run, then the
# costs by image size and by bus size. Extra arguments go to Google Benchmark (with
# --benchmark_filter=Discovery, say, only those run, and no table is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir="${FU_BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFU_BUILD_BENCH=ON \
  -DFU_BUILD_TESTS=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target fu-bench ieee1394-bus-sim
exec "$build_dir/bench/fu-bench" "$@"
