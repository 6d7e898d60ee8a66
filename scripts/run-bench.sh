#!/usr/bin/env bash
# Installs what is missing, builds what the benchmarks need (optimised, into build-bench/) and
# runs them: one table of each figure against its baseline measured in the same run, then the
# costs by image size and by bus size. Extra arguments go to Google Benchmark (with
# --benchmark_filter=Discovery, say, only those run, and no table is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target fu-bench ieee1394-bus-sim
exec build-bench/bench/fu-bench "$@"
