#!/usr/bin/env bash
# Runs each bench/*.zv (or the ones named) with the Release interpreter and
# prints its wall time. Benchmarks measure; they assert nothing.
# Usage: bench/run.sh [--zavil PATH] [NAME.zv...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
zavil=""
benches=()
while (($#)); do
    case "$1" in
        --zavil) zavil="${2:?--zavil needs a path}"; shift 2 ;;
        -h|--help) sed -n '2,4p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) benches+=("$1"); shift ;;
    esac
done

if [[ -z "$zavil" ]]; then
    # Timings only mean something from an optimised build.
    type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$root/build/CMakeCache.txt" 2>/dev/null || true)"
    if [[ "$type" != Release ]]; then
        echo "bench: build/ is not a Release tree; run tools/setup.sh first" >&2
        exit 1
    fi
    cmake --build "$root/build" --target zavil >/dev/null
    zavil="$root/build/zavil"
fi

if ((${#benches[@]} == 0)); then
    shopt -s nullglob
    benches=("$root"/bench/*.zv)
fi
if ((${#benches[@]} == 0)); then
    echo "bench: no benchmarks in bench/"
    exit 0
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zavil-bench.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home"

status=0
printf '%-32s %10s  %s\n' benchmark seconds exit
for b in "${benches[@]}"; do
    [[ -f "$b" ]] || b="$root/bench/$b"
    name="$(basename "$b" .zv)"
    start=$(date +%s.%N)
    code=0
    HOME="$scratch/home" "$zavil" -w "$(realpath "$b")" </dev/null >"$scratch/$name.log" 2>&1 || code=$?
    end=$(date +%s.%N)
    printf '%-32s %10.3f  %s\n' "$name" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$code"
    if ((code != 0)); then
        status=1
        echo "  (exit $code; last lines of its output:)"
        tail -n 5 "$scratch/$name.log" | sed 's/^/  /'
    fi
done
exit "$status"
