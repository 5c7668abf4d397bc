#!/usr/bin/env bash
# Installs the Debian packages the project builds and runs with; quick when present.
# With --test, also the tools the test suite mounts file systems with.
set -euo pipefail
PACKAGES=(
  cmake ninja-build ccache g++ git make
  pybind11-dev python3-pybind11 python3-dev
  python3-torch libtorch-dev python3-torchvision
  python3-numpy python3-opencv python3-rasterio python3-shapely
  python3-pytest python3-tqdm python3-setuptools python3-pip python3-venv
  python3-mypy strace
)
if [ "${1:-}" = "--test" ]; then
  PACKAGES+=(fuse3 bindfs exfat-fuse exfatprogs fusefat dosfstools)
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
