#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing and builds (setup.sh),
# then every test of the Release tree in build/. With --sanitize it also builds
# build-asan (AddressSanitizer + UndefinedBehaviorSanitizer) and runs every
# test there. Both passes run even when the first fails; the exit code is
# non-zero when any test or build failed.
# Usage: tools/test.sh [--sanitize]
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

sanitize=0
for arg in "$@"; do
    case "$arg" in
        --sanitize) sanitize=1 ;;
        -h|--help) sed -n '2,7p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "test: unknown option $arg (try --help)" >&2; exit 2 ;;
    esac
done

jobs="$(nproc)"
# A backstop for tests that set no timeout of their own.
ctest_args=(--output-on-failure --no-tests=error -j"$jobs" --timeout 300)

"$root/tools/setup.sh" </dev/null || { echo "test: setup or Release build failed" >&2; exit 1; }

failed=0
echo "== Release tests (build/)"
ctest --test-dir "$root/build" "${ctest_args[@]}" </dev/null || failed=1

if ((sanitize)); then
    asan="$root/build-asan"
    echo "== Sanitizer build (build-asan/)"
    if [[ -f "$asan/CMakeCache.txt" ]]; then
        configure=(cmake -S "$root" -B "$asan" -DZAVIL_SANITIZE=ON)
    else
        configure=(cmake -S "$root" -B "$asan" -G Ninja -DZAVIL_SANITIZE=ON
                   -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    fi
    if "${configure[@]}" >/dev/null && cmake --build "$asan" -j"$jobs"; then
        echo "== Sanitizer tests (build-asan/)"
        ctest --test-dir "$asan" "${ctest_args[@]}" </dev/null || failed=1
    else
        echo "test: sanitizer build failed" >&2
        failed=1
    fi
fi

if ((failed)); then
    echo "test: FAILED" >&2
    exit 1
fi
