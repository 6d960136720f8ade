#!/usr/bin/env bash
# Installs the Debian packages this project needs (as root, non-interactive).
# Does nothing when all of them are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libgtest-dev libgmock-dev
  gcc-arm-none-eabi binutils-arm-none-eabi
  picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  libunicorn-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo -n"  # never prompt: there may be no terminal
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
