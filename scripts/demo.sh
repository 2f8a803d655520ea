#!/usr/bin/env bash
# The bridge between a simulated radio and a simulated talk group, on loopback:
#   - a simulated JPS unit (tools/jps_sim) on UDP port 1221 speaks a 2 s tone (440 Hz) every
#     12 s, from 12 s after the start: at 12, 24, 36 s ...;
#   - a simulated Channel API server (tools/kylto_sim) on port 8765 sends a 2 s tone (660 Hz)
#     as an incoming stream every 12 s, from 6 s after the start: at 6, 18, 30 s ...;
#   - the bridge (examples/demo.json) joins them; its status page is http://127.0.0.1:8810/.
# Both schedules count from one start on fixed grids, so the two sides stay 6 s apart and never
# talk at once. Each simulator prints what crossed to it; recordings, and the bridge's log file
# (only its first line: the demo's bridge logs to the console), land in build/demo/.
# Ctrl+C, or a terminate, interrupt or hang-up signal sent to this script, ends everything.
#
#   scripts/demo.sh [--no-build] [--build-dir DIR]
#     --no-build      use the executables already built (scripts/run.sh builds them first)
#     --build-dir DIR the build folder (default: build; a relative one lies in the repository)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=build
make=1
while (($#)); do
    case "$1" in
        --no-build) make=0 ;;
        --build-dir)
            build="${2:?--build-dir needs a folder}"
            shift
            ;;
        *)
            echo "usage: $0 [--no-build] [--build-dir DIR]" >&2
            exit 2
            ;;
    esac
    shift
done

if ((make)); then
    bash scripts/install-deps.sh >/dev/null
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target durovoviriv jps_sim kylto_sim
fi

build=$(realpath -m "$build")
for exe in durovoviriv tools/jps_sim/jps_sim tools/kylto_sim/kylto_sim; do
    if [ ! -x "$build/$exe" ]; then
        echo "demo.sh: $build/$exe is missing; build it first (scripts/run.sh does)" >&2
        exit 1
    fi
done
out="$build/demo"
mkdir -p "$out"

# Each part of the demo runs as a job of its own process group, so that ending the demo ends
# every process of it (the tone loop's sleep too), and a Ctrl+C reaches this script alone,
# which ends them in order.
set -m
ending=0
finish() {
    local status=$?
    trap - EXIT INT TERM HUP
    ((ending)) && return
    ending=1
    local groups
    groups=$(jobs -p)
    set +m  # no job reports on the way out
    if [ -n "$groups" ]; then
        for g in $groups; do kill -TERM -- "-$g" 2>/dev/null || true; done
        # Every part ends within a second of a terminate signal; whatever is left after 5 s
        # is killed, so the demo never hangs on its way out.
        for _ in $(seq 50); do
            local alive=0
            for g in $groups; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
            ((alive)) || break
            sleep 0.1
        done
        for g in $groups; do kill -KILL -- "-$g" 2>/dev/null || true; done
        wait 2>/dev/null || true
    fi
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Prefixes each line with the part's name. It ignores the stop signals and ends when its part
# has ended and closed the pipe, so that the part's last words (a recording written, "Exited by
# user") still reach the console.
label() {
    trap '' INT TERM HUP
    exec sed -u "s/^/[$1] /"
}

# Microseconds since the epoch.
now_us() { echo "${EPOCHREALTIME/./}"; }
start=$(now_us)

# The talk group: a tone at 6 s, 18 s, 30 s ... after the start, each time taken from the start
# so that nothing drifts. The bridge's Channel API connector connects 2 s after its start.
talk_group() {
    local k=0 at wait_us
    while true; do
        at=$((start + (6 + 12 * k) * 1000000))
        wait_us=$((at - $(now_us)))
        if ((wait_us > 0)); then sleep "$((wait_us / 1000000)).$(printf '%06d' $((wait_us % 1000000)))"; fi
        echo "tone 660 2000"
        k=$((k + 1))
    done
}
talk_group | "$build/tools/kylto_sim/kylto_sim" --port 8765 --record "$out" 2>&1 | label "talk group" &
# The radio: a tone at 12 s, 24 s, 36 s ... after its start.
"$build/tools/jps_sim/jps_sim" --port 1221 --peer 127.0.0.1:1222 --tone 440 --seconds 2 \
    --every 12 --record "$out/radio.wav" </dev/null 2>&1 | label radio &
# In the output folder, where its default log file goes.
(cd "$out" && exec "$build/durovoviriv" -c "$root/examples/demo") 2>&1 | label bridge &

echo "Status page: http://127.0.0.1:8810/"
echo "The talk group speaks at 6, 18, 30 s ..., the radio at 12, 24, 36 s ... (Ctrl+C to stop)"
# Any part that ends ends the demo.
wait -n || true
exit 1
