#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian packages.
# Safe to run again: packages already present are not fetched a second time.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config g++
    libboost1.81-dev libboost-json1.81-dev
    libssl-dev libfmt-dev libopus-dev libspandsp-dev libsystemd-dev libc-ares-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # Test peers and their tools: the HTTP CONNECT proxy, certificates for the TLS tests,
    # the unit checker of the systemd unit, the browser of the status page tests, and
    # clang for the fuzzers.
    tinyproxy-bin openssl ca-certificates systemd chromium clang libclang-rt-14-dev
    # The Debian package: its shared-library dependencies, the check of its contents and
    # of its manual page.
    dpkg-dev file lintian man-db
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

# The web libraries of the status page come from npm; any Node.js with npm serves.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    echo "Installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web libraries at the versions of web/package-lock.json; again only when the lock changed.
web="$(cd "$(dirname "${BASH_SOURCE[0]}")/../web" && pwd)"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.installed-lock.json"; then
    (cd "$web" && npm ci --no-audit --no-fund)
    cp "$web/package-lock.json" "$web/node_modules/.installed-lock.json"
fi
