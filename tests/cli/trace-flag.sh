#!/usr/bin/env bash
# `zavil -t script` runs the script with tracing on from the start; what it
# computes (written to a file, since the trace fills standard output) must be
# what an untraced run computes.
# Usage: trace-flag.sh ZAVIL-BINARY
set -uo pipefail
zavil="$(realpath "$1")"
here="$(dirname "$(realpath "$0")")"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/zavil-cli.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/work" "$scratch/home"
cp "$here/trace-flag.zv" "$scratch/work/"
cd "$scratch/work" || exit 2
environment=(PATH="$PATH" HOME="$scratch/home" TZ=UTC LC_ALL=C)
for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [[ -n "${!var:-}" ]] && environment+=("$var=${!var}")
done
env -i "${environment[@]}" timeout 120 "$zavil" -w -t trace-flag.zv </dev/null >trace.txt 2>&1
code=$?
expected='[3 [6 "ab"] 3 native!]'
if ((code != 0)) || [[ "$(cat result.txt 2>/dev/null)" != "$expected" ]]; then
    echo "FAIL: exit code $code, result: $(cat result.txt 2>/dev/null), expected: $expected"
    tail -n 20 trace.txt
    exit 1
fi
grep -q '^Trace:  add (word!)' trace.txt || { echo "FAIL: no trace of the script"; exit 1; }
echo "ok"
