#!/usr/bin/env bash
# Installs the Debian packages for the work beside the build that CI does
# not need: formatting (clang-format), the linters (clang-tidy, cppcheck),
# the coverage report (lcov, for scripts/coverage.sh) and OpenOCD for the
# real board's `flash` and `debug` targets. As root, or with
# sudo; does nothing when all of them are present.
set -euo pipefail
packages=(clang-format clang-tidy cppcheck lcov openocd)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo -n"  # never prompt: there may be no terminal
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
