#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
#   bash scripts/fuzz.sh [seconds per target, default 60] [target ...]
# New inputs go to build-fuzz/corpus/<target>/; a crash leaves its input in build-fuzz/ and
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

# FUZZ_CXX_FLAGS replaces the optimisation and debug flags (the test script's short run
# builds at -O1 with line tables; longer runs keep -O2 -g for more inputs a second).
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="${FUZZ_CXX_FLAGS:--O2 -g -DNDEBUG}" \
    -DFUZZ=ON -DBUILD_TESTS=OFF >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
    for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets run side by side, each on a core of its own; their reports follow in order.
pids=()
for target in "${targets[@]}"; do
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    (cd build-fuzz && exec "./fuzz/$target" -max_total_time="$seconds" -max_len=65536 \
        -print_final_stats=1 "corpus/$target" "../fuzz/corpus/$target" >"$target.out" 2>&1) &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    echo "== ${targets[$i]}: ${seconds}s, exit status $status"
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY|Done)" \
        "build-fuzz/${targets[$i]}.out" || true
    if ((status != 0)); then
        failed=1
        tail -n 40 "build-fuzz/${targets[$i]}.out"
    fi
done
exit "$failed"
