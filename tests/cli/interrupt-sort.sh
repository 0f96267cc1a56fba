#!/usr/bin/env bash
# An interrupt (SIGINT, as Ctrl-C sends) that arrives while a native sorts
# stops the script there: the escape text is shown, the rest of the script
# never runs and the exit status says it was halted.
# Usage: interrupt-sort.sh ZAVIL-BINARY
set -uo pipefail
zavil="$(realpath "$1")"
here="$(dirname "$(realpath "$0")")"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/zavil-cli.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/work" "$scratch/home"
cp "$here/interrupt-sort.zv" "$scratch/work/"
cd "$scratch/work" || exit 2
environment=(PATH="$PATH" HOME="$scratch/home" TZ=UTC LC_ALL=C)
for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [[ -n "${!var:-}" ]] && environment+=("$var=${!var}")
done
env -i "${environment[@]}" "$zavil" -w interrupt-sort.zv </dev/null >out.txt 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q sorting out.txt && break; sleep 0.05; done
sleep 0.2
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
