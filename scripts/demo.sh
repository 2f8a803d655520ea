#!/usr/bin/env bash
# The bridge between a simulated radio and a simulated talk group, on loopback:
#   - a simulated JPS unit (tools/jps_sim) on UDP port 1221 speaks a 2 s tone every 12 s,
#   - a simulated Channel API server (tools/kylto_sim) on port 8765 sends a 2 s tone as an
#     incoming stream every 12 s, 6 s after the radio,
#   - the bridge (examples/demo.json) joins them; its status page is http://127.0.0.1:8810/.
# Each simulator prints what crossed to it; recordings land in build/demo/. Ctrl+C ends all.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target durovoviriv jps_sim kylto_sim

out=build/demo
mkdir -p "$out"
pids=()
cleanup() {
    trap - EXIT INT TERM
    kill "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The talk group: a tone every 12 s, starting 9 s in (the bridge connects 2 s after start).
(sleep 9; while true; do echo "tone 660 2000"; sleep 12; done) |
    build/tools/kylto_sim/kylto_sim --port 8765 --record "$out" 2>&1 | sed -u 's/^/[talk group] /' &
pids+=($!)
# The radio: a tone every 12 s, 6 s apart from the talk group's.
build/tools/jps_sim/jps_sim --port 1221 --peer 127.0.0.1:1222 --tone 440 --seconds 2 --every 12 \
    --record "$out/radio.wav" < /dev/null 2>&1 | sed -u 's/^/[radio] /' &
pids+=($!)
build/durovoviriv -c examples/demo 2>&1 | sed -u 's/^/[bridge] /' &
pids+=($!)

echo "Status page: http://127.0.0.1:8810/  (Ctrl+C to stop)"
wait
