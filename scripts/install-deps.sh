#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the tools need.
# Installs nothing that is already there; uses sudo when not run as root.
set -euo pipefail

packages=(
  make cmake g++ pkg-config              # host build
  g++-multilib                           # host build of the demonstration with the target's widths
  gcc-arm-none-eabi binutils-arm-none-eabi  # cross build of the board image
  libunicorn-dev                         # CPU engine of the board simulator
  libelf-dev                             # ELF reader for the image tests
  googletest libgtest-dev                # unit tests (sources for the 32-bit build, libraries for the 64-bit one)
  gdb-multiarch                          # the debugger the tests and `make debug` drive
  qemu-system-arm                        # reference figures in the benchmarks
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
