#!/usr/bin/env bash
# Configures and builds everything into build/ (programs in build/bin/), with the preset that
# FU_PRESET names: default, or ci (warnings as errors). Extra arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${FU_PRESET:-default}"
case "${preset}" in
  default|ci) ;;
  *) echo "FU_PRESET=${preset}: build.sh builds the default or ci preset into build/" >&2; exit 2 ;;
esac
cmake --preset "${preset}" "$@"
cmake --build --preset "${preset}" -j "$(nproc)"
