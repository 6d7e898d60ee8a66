#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
# Twice as many tests at once as there are cores: most end-to-end tests spend their time waiting
# on the simulator (a run uses about half of two cores at -j4), and every wait they make is
# bounded, not timed.
ctest --test-dir build --output-on-failure -j "$(( 2 * $(nproc) ))" --timeout 600
