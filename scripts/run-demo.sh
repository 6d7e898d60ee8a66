#!/usr/bin/env bash
# Installs what is missing, builds, and opens the updater in demo/, next to a valid image file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
mkdir -p demo
build/bin/ieee1394-fw-image make demo/IEEE1394_Firmware.bin --version 1.05 --size 200000
cd demo
exec ../build/bin/ieee1394-fw-updater
