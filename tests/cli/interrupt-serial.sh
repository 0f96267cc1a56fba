#!/usr/bin/env bash
# An interrupt (SIGINT, as Ctrl-C sends) during a serial read that waits
# with no time-out ends the wait: the escape text is shown, the rest of the
# script never runs and the exit status says it was halted.
# Usage: interrupt-serial.sh ZAVIL-BINARY
set -uo pipefail
zavil="$(realpath "$1")"
here="$(dirname "$(realpath "$0")")"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/zavil-cli.XXXXXX")"
socat_pid=""
cleanup() {
    [[ -n "$socat_pid" ]] && kill "$socat_pid" 2>/dev/null && wait "$socat_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/work" "$scratch/home"
cp "$here/interrupt-serial.zv" "$scratch/work/"
cd "$scratch/work" || exit 2
socat "pty,raw,echo=0,link=$scratch/work/tty-a" "pty,raw,echo=0,link=$scratch/work/tty-b" &
socat_pid=$!
for _ in $(seq 100); do [[ -e tty-a ]] && break; sleep 0.05; done
[[ -e tty-a ]] || { echo "FAIL: socat made no pty pair"; exit 1; }
environment=(PATH="$PATH" HOME="$scratch/home" TZ=UTC LC_ALL=C)
for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [[ -n "${!var:-}" ]] && environment+=("$var=${!var}")
done
env -i "${environment[@]}" "$zavil" -w interrupt-serial.zv </dev/null >out.txt 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q reading out.txt && break; sleep 0.05; done
sleep 0.3
kill -INT "$pid"
started=$SECONDS
wait "$pid"
code=$?
if ((code != 1)) || grep -q after out.txt || ! grep -q '(escape)' out.txt || ((SECONDS - started > 5)); then
    echo "FAIL: exit code $code, $((SECONDS - started)) s after the interrupt; output:"
    cat out.txt
    exit 1
fi
echo "ok"
