#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   - all tests in an AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/),
#   - the concurrency and integration tests again in a ThreadSanitizer build (build-tsan/),
#   - the integration tests and the install and Debian package check again in the build that
#     users run, scripts/run.sh's (build-release/, no sanitizers, with the tests),
#   - every fuzz target for a short while (build-fuzz/, clang).
# Each build makes only what its tests need (the configuration lists the targets of each
# test label in <build>/test-targets/). The soak runs beside the rest, which is niced.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# build_tree DIR SANITIZERS [LABEL ...]: configures DIR and builds what the tests of the labels
# need (no label: everything); sets `filter` to the labels' ctest filter.
build_tree() {
    local dir=$1 sanitize=$2
    shift 2
    local labels=("$@") flags=()
    if [ -n "$sanitize" ]; then
        # The sanitizers' own advice: -O1 keeps their reports exact and costs half the
        # compile time of -O2; line tables are all their stack traces need.
        flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
    fi
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" \
        "${flags[@]}" >/dev/null
    local targets=()
    filter=()
    if ((${#labels[@]})); then
        local IFS='|'
        filter=(-L "${labels[*]}")
        unset IFS
        mapfile -t targets < <(for l in "${labels[@]}"; do cat "$dir/test-targets/$l"; done | sort -u)
        targets=(--target "${targets[@]}")
    fi
    cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

# run_tests DIR SANITIZERS [CTEST ARGUMENTS ...]
run_tests() {
    local dir=$1 sanitize=$2
    shift 2
    # ThreadSanitizer's runtime in GCC 12 cannot map its shadow memory with the
    # address randomisation of newer kernels; run its tests without it.
    local runner=()
    if [ "$sanitize" = thread ] && command -v setarch >/dev/null; then
        runner=(setarch "$(uname -m)" -R)
    fi
    "${runner[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 "$@"
}

# build_and_test DIR SANITIZERS [LABEL ...]: no label runs every test.
build_and_test() {
    build_tree "$@"
    run_tests "$1" "$2" "${filter[@]}"
}

build_tree build-asan address,undefined
# The soak, the longest test (about 6 minutes), runs on its own beside everything that follows,
# which runs at a lower priority: the soak and the program it drives get the CPU time they ask
# for, as on an idle machine. Its result is waited for at the end.
soak_log=build-asan/soak-test.log
set -m
ctest --test-dir build-asan -L soak --output-on-failure >"$soak_log" 2>&1 &
soak_pid=$!
set +m
trap '[ -z "$soak_pid" ] || kill -- -"$soak_pid" 2>/dev/null' EXIT
renice -n 10 -p $$ >/dev/null
run_tests build-asan address,undefined -LE soak
build_and_test build-tsan thread concurrency integration
# Without the sanitizers' timing and memory layout, and with every descriptor limit of the
# flood test (the sanitizer builds skip the smallest).
build_and_test build-release "" integration package

# A short run of every fuzz target (longer runs: bash scripts/fuzz.sh <seconds>).
FUZZ_CXX_FLAGS=${FUZZ_CXX_FLAGS:--O1 -g1 -DNDEBUG} bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"

soak_status=0
wait "$soak_pid" || soak_status=$?
soak_pid=
cat "$soak_log"
exit "$soak_status"
