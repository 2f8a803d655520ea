#!/usr/bin/env bash
# Installs what the build needs, from Debian packages, and by default what the tests need too:
#   scripts/install-deps.sh               everything: the build, the tests, the fuzzers
#   scripts/install-deps.sh --build-only  only what building the program with its test peers
#                                         (-DBUILD_TESTS=OFF), its Debian package, and running
#                                         it need: no test tools, no browser, no clang, no npm
# The status page's web libraries are in the repository (web/lib/); npm brings only the tests'
# browser driver, at the version of web/package-lock.json.
# Safe to run again: packages already present are not fetched a second time.
set -euo pipefail

build_only=false
case "${1:-}" in
"") ;;
--build-only) build_only=true ;;
*)
    echo "usage: $0 [--build-only]" >&2
    exit 2
    ;;
esac

packages=(
    build-essential cmake ninja-build pkg-config g++
    libboost1.81-dev libboost-json1.81-dev
    libssl-dev libfmt-dev libopus-dev libspandsp-dev libsystemd-dev libc-ares-dev
    # The trusted certificates of wss:// servers.
    ca-certificates
    # The Debian package (cpack): its shared-library dependencies.
    dpkg-dev file
)
if ! $build_only; then
    packages+=(
        googletest libgtest-dev libgmock-dev libbenchmark-dev
        # Test peers and their tools: the HTTP CONNECT proxy, certificates for the TLS tests,
        # the unit checker of the systemd unit, the browser of the status page tests, and
        # clang for the fuzzers.
        tinyproxy-bin openssl systemd chromium clang libclang-rt-14-dev
        # The check of the Debian package's contents and of its manual page.
        lintian man-db
    )
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

# The status page tests drive the browser with playwright-core from npm; any Node.js with npm
# serves.
if ! $build_only && ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    echo "Installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if $build_only; then exit 0; fi

# The npm packages at the versions of web/package-lock.json; again only when the lock changed.
web="$(cd "$(dirname "${BASH_SOURCE[0]}")/../web" && pwd)"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.installed-lock.json"; then
    (cd "$web" && npm ci --no-audit --no-fund)
    cp "$web/package-lock.json" "$web/node_modules/.installed-lock.json"
fi
