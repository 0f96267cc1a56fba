#!/usr/bin/env bash
# Installs the Debian packages ZAVIL needs (only those missing), then
# configures and builds the Release tree in build/.
# Usage: tools/setup.sh            (no stdin or display needed; apt is skipped
#                                   when everything is already installed)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
    # the build
    build-essential cmake ninja-build pkg-config libgtest-dev
    zlib1g-dev libssl-dev
    # image codecs
    libjpeg62-turbo-dev
    # dynamic libraries: calls and callbacks
    libffi-dev
    # ODBC: the driver manager, and the SQLite driver the tests connect through
    unixodbc-dev libsqliteodbc
    # sound output (ALSA); socat makes the pseudo-terminal pairs of the serial tests
    libasound2-dev socat
    # windows: Xlib; the smoke test runs a private Xvfb, clicks with xdotool
    # and takes its screenshot with ImageMagick's import
    libx11-dev xvfb xdotool imagemagick
    # the network scheme tests' local servers: openssl s_server, Python's http.server
    openssl python3 python3-pyftpdlib
    # Each subsystem adds its libraries and test tools here when it lands.
)

missing=()
for pkg in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)"
    [[ "$status" == ii* ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    if ((EUID == 0)); then
        as_root=()
    elif command -v sudo >/dev/null; then
        # Without a terminal sudo cannot ask for a password: fail rather than wait.
        if [[ -t 0 ]]; then as_root=(sudo); else as_root=(sudo -n); fi
    else
        echo "setup: not root and no sudo; install these packages: ${missing[*]}" >&2
        exit 1
    fi
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends "${missing[@]}" </dev/null
fi

build="$root/build"
if [[ -f "$build/CMakeCache.txt" ]]; then
    # An existing tree keeps its generator; re-running cmake picks up new files.
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j"$(nproc)"
