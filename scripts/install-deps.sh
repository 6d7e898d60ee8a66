#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the updater need, if any
# is missing. Runs as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev
  fonts-dejavu-core fonts-liberation
  man-db appstream
  xvfb dbus at-spi2-core python3-gi gir1.2-atspi-2.0
)
# Extra packages for one purpose, e.g. FU_EXTRA_PACKAGES="clang" for the fuzzers.
if [[ -n "${FU_EXTRA_PACKAGES:-}" ]]; then
  read -r -a extra <<< "${FU_EXTRA_PACKAGES}"
  packages+=("${extra[@]}")
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "${package}" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("${package}")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
${sudo} apt-get update -q
${sudo} apt-get install -y -q --no-install-recommends "${missing[@]}"
