#!/usr/bin/env bash
# Installs the Debian packages this project needs (as root, non-interactive).
# Does nothing when all of them are present.
#
# Unicorn 2.1 or newer: Debian 12 ships 2.0.1, which takes a slow path on
# every guest store to RAM. Debian 13's libunicorn-dev/libunicorn2t64 depend
# only on libc6 >= 2.34, so on Debian 12 this script adds Debian 13 ("trixie")
# as a source (/etc/apt/sources.list.d/kolva-trixie.sources, signed by the
# archive keyring already on the machine) with a pin
# (/etc/apt/preferences.d/kolva-unicorn) that gives every trixie package
# priority 1, so nothing else ever comes from there, and the two Unicorn
# packages priority 990. No other package changes suite.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  gcc-arm-none-eabi binutils-arm-none-eabi
  picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  qemu-system-arm gdb-multiarch sigrok-cli
  clang-14 libfuzzer-14-dev
  pybind11-dev python3-dev python3-pytest python3-pytest-xdist python3-serial
  libre2-dev libdw-dev lcov chromium
)
unicorn_packages=(libunicorn-dev libunicorn2t64)
unicorn_min=2.1

if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo -n"  # never prompt: there may be no terminal
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

unicorn_ok() {
  local v
  v=$(dpkg-query -W -f='${Version}' libunicorn-dev 2>/dev/null) || return 1
  installed libunicorn-dev && dpkg --compare-versions "$v" ge "$unicorn_min"
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && unicorn_ok; then
  exit 0
fi

updated=
if ! unicorn_ok; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ "$codename" = bookworm ]; then
    echo "adding Debian 13 (trixie) as a pinned source for Unicorn ${unicorn_min}+" >&2
    $SUDO tee /etc/apt/sources.list.d/kolva-trixie.sources >/dev/null <<'EOF'
# Added by the kolva firmware's scripts/install-deps.sh: Unicorn 2.1 only.
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $SUDO tee /etc/apt/preferences.d/kolva-unicorn >/dev/null <<'EOF'
# Added by the kolva firmware's scripts/install-deps.sh: nothing comes from
# trixie but Unicorn 2.1.
Package: *
Pin: release n=trixie
Pin-Priority: 1

Package: libunicorn-dev libunicorn2t64
Pin: release n=trixie
Pin-Priority: 990
EOF
  fi
  missing+=("${unicorn_packages[@]}")
fi

echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
unicorn_ok || {
  echo "install-deps: libunicorn-dev ${unicorn_min} or newer could not be installed" >&2
  exit 1
}
