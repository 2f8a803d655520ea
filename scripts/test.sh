#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   - all tests in an AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/),
#   - the concurrency and integration tests again in a ThreadSanitizer build (build-tsan/),
#   - the integration tests and the install and Debian package check again in the build that
#     users run, scripts/run.sh's (build-release/, no sanitizers, with the tests),
#   - every fuzz target for a short while (build-fuzz/, clang).
# Each build makes only what its tests need (the configuration lists the targets of each
# test label in <build>/test-targets/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# build_and_test DIR SANITIZERS [LABEL ...]: no label runs every test.
build_and_test() {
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
    local targets=() filter=()
    if ((${#labels[@]})); then
        local IFS='|'
        filter=(-L "${labels[*]}")
        unset IFS
        mapfile -t targets < <(for l in "${labels[@]}"; do cat "$dir/test-targets/$l"; done | sort -u)
        targets=(--target "${targets[@]}")
    fi
    cmake --build "$dir" -j "$jobs" "${targets[@]}"
    # ThreadSanitizer's runtime in GCC 12 cannot map its shadow memory with the
    # address randomisation of newer kernels; run its tests without it.
    local runner=()
    if [ "$sanitize" = thread ] && command -v setarch >/dev/null; then
        runner=(setarch "$(uname -m)" -R)
    fi
    "${runner[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 \
        "${filter[@]}"
}

build_and_test build-asan address,undefined
build_and_test build-tsan thread concurrency integration
# Without the sanitizers' timing and memory layout, and with every descriptor limit of the
# flood test (the sanitizer builds skip the smallest).
build_and_test build-release "" integration package

# A short run of every fuzz target (longer runs: bash scripts/fuzz.sh <seconds>).
FUZZ_CXX_FLAGS=${FUZZ_CXX_FLAGS:--O1 -g1 -DNDEBUG} bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
