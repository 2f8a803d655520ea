#!/usr/bin/env bash
# Installs what the build needs (scripts/install-deps.sh --build-only: no test tools, no npm),
# builds build/durovoviriv with the test peers, and runs:
#   scripts/run.sh                      the demo (scripts/demo.sh): the bridge between a
#                                       simulated radio unit and a simulated Channel API server
#                                       on loopback, status page at http://127.0.0.1:8810/
#   scripts/run.sh FILE.json [ARGS...]  the bridge on the configuration FILE.json, in the
#                                       current folder (its default log file goes there); ARGS
#                                       go to the program (for instance -e prod)
set -euo pipefail
here=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --build-only
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"

if (($# == 0)); then
    exec bash scripts/demo.sh --no-build
fi

cd "$here"
config="$1"
shift
if [[ "$config" != *.json || ! -f "$config" ]]; then
    echo "run.sh: '$config' is not a configuration file (FILE.json)" >&2
    exit 2
fi
# The program takes the configuration's name: its path without ".json".
exec "$root/build/durovoviriv" -c "${config%.json}" "$@"
