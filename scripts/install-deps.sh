#!/usr/bin/env bash
# Installs what the build, the tests and the tools need:
#  1. Debian 12 packages, through apt (sudo when not root); nothing that is
#     already installed.
#  2. The live view's npm packages (package-lock.json: the chart library
#     uPlot and puppeteer-core, which drives Debian's chromium in the browser
#     test), into node_modules/, when the lock file changed since the last run.
#  3. The CPU engine, Unicorn 2.1.1, from Debian 13's archive, unpacked into
#     a prefix of the project's own (.deps/unicorn-2.1.1). Debian 12's 2.0.1
#     is several times slower on every store to RAM and is never used; the
#     system's packages are left alone.
# A second run installs and downloads nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  make cmake g++ pkg-config              # host build
  g++-multilib                           # host build of the demonstration with the target's widths
  gcc-arm-none-eabi binutils-arm-none-eabi  # cross build of the board image
  libelf-dev                             # ELF reader for the image tests
  libdw-dev                              # DWARF reader: variables and types for the trace
  googletest libgtest-dev                # unit tests (sources for the 32-bit build, libraries for the 64-bit one)
  gdb-multiarch                          # the debugger the tests and `make debug` drive
  lldb-16                                # a second gdb-remote client for the tests; lldb-vscode-16 (DAP)
  python3-yaml                           # the conformance kit's stops (conformance/stops.yaml)
  clang libclang-rt-14-dev               # libFuzzer targets of the simulator
  python3-matplotlib                     # pictures of traces (tools/plot_trace.py)
  qemu-system-arm                        # reference figures in the benchmarks
  dpkg-dev ca-certificates               # apt-get download, dpkg-deb for the engine
  libcpp-httplib-dev                     # the live view's HTTP server
  chromium                               # the live view's browser test (headless)
)
# Node.js and npm for the live view's packages: Debian's, unless the machine
# already has a node and npm of its own on the PATH.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}"
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages: `npm ci` installs exactly the lock file; the copy of the lock
# left beside them says a second run has nothing to do.
stamp="$root/node_modules/.installed-lock.json"
if ! cmp -s "$root/package-lock.json" "$stamp" 2>/dev/null; then
  echo "install-deps: installing the npm packages of package-lock.json"
  (cd "$root" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$root/package-lock.json" "$stamp"
fi

exec bash "$root/scripts/install-unicorn.sh"
