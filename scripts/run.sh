#!/usr/bin/env bash
# Installs what is needed, builds build/durovoviriv and runs it with the example
# configuration examples/durovoviriv.json. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
exec build/durovoviriv -c examples/durovoviriv "$@"
