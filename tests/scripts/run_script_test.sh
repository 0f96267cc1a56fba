#!/usr/bin/env bash
# Runs one script test: NAME.zv under the real interpreter, its standard output
# compared byte for byte with NAME.out and its exit code with NAME.code (0 when
# there is no such file). See tests/scripts/README.md for the optional files.
# Usage: run_script_test.sh [--bless] ZAVIL-BINARY path/to/NAME.zv
# --bless writes NAME.out (and NAME.code) from this run instead of comparing.
# Env: ZAVIL_SCRIPT_TIMEOUT seconds (default 60); ZAVIL_KEEP_TMP=1 keeps the
# scratch directory of a failing run.
set -uo pipefail

bless=0
if [[ "${1:-}" == --bless ]]; then bless=1; shift; fi
if (($# != 2)); then
    echo "usage: run_script_test.sh [--bless] ZAVIL-BINARY SCRIPT.zv" >&2
    exit 2
fi

zavil="$(realpath "$1")"
script="$(realpath "$2")"
dir="$(dirname "$script")"
name="$(basename "$script" .zv)"
case_path="$dir/$name"
timeout_s="${ZAVIL_SCRIPT_TIMEOUT:-60}"

[[ -x "$zavil" ]] || { echo "no interpreter at $zavil" >&2; exit 2; }
[[ -f "$script" ]] || { echo "no script at $script" >&2; exit 2; }

# Fresh scratch: work/ is the current directory and holds the copy of the
# script, so the script's own directory (writable under the default security
# policy) is scratch and never the source tree; home/ is HOME, so no
# zavil.zv or user.zv of the developer runs.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/zavil-script.XXXXXX")"
keep=0
socat_pids=()
cleanup() {
    for pid in "${socat_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    if ((keep)); then echo "scratch kept in $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
mkdir -p "$scratch/work" "$scratch/home" "$scratch/tmp"
cp "$script" "$scratch/work/$name.zv"
# The shared helpers (support/) sit next to every test, as %test-errors.zv.
cp "$(dirname "${BASH_SOURCE[0]}")"/support/*.zv "$scratch/work/"
if [[ -d "$case_path.data" ]]; then cp -a "$case_path.data/." "$scratch/work/"; fi

opts=() args=()
[[ -f "$case_path.opts" ]] && mapfile -t opts <"$case_path.opts"
[[ -f "$case_path.args" ]] && mapfile -t args <"$case_path.args"
stdin=/dev/null
[[ -f "$case_path.in" ]] && stdin="$case_path.in"

# A small, fixed environment: nothing of the developer's session leaks in
# (no DISPLAY, no XDG directories, no locale), only the sanitizer settings.
environment=(PATH="$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" TZ=UTC LC_ALL=C)
for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [[ -n "${!var:-}" ]] && environment+=("$var=${!var}")
done
if [[ -f "$case_path.env" ]]; then
    while IFS= read -r line || [[ -n "$line" ]]; do
        [[ -z "$line" || "$line" == \#* ]] && continue
        environment+=("$line")
    done <"$case_path.env"
fi

# NAME.pty: two pseudo-terminal pairs made by socat, linked in work/ as
# tty-a with tty-b and tty-c with tty-d, for the serial port tests.
socat_pids=()
if [[ -f "$case_path.pty" ]]; then
    command -v socat >/dev/null || { echo "FAIL $name: socat is not installed"; exit 1; }
    for pair in "a b" "c d"; do
        read -r one other <<<"$pair"
        socat "pty,raw,echo=0,link=$scratch/work/tty-$one" "pty,raw,echo=0,link=$scratch/work/tty-$other" &
        socat_pids+=($!)
    done
    for _ in $(seq 100); do
        made=1
        for end in a b c d; do [[ -e "$scratch/work/tty-$end" ]] || made=0; done
        ((made)) && break
        sleep 0.05
    done
    ((made)) || { echo "FAIL $name: socat made no pty pairs"; exit 1; }
fi

command=("$zavil" -w "${opts[@]}" "$name.zv" "${args[@]}")
(cd "$scratch/work" &&
    exec env -i "${environment[@]}" timeout -k 5 "$timeout_s" "${command[@]}" \
        <"$stdin" >"$scratch/stdout" 2>"$scratch/stderr")
code=$?

show_stderr() {
    if [[ -s "$scratch/stderr" ]]; then
        echo "--- standard error (first 100 lines):"
        head -n 100 "$scratch/stderr"
    fi
}

if ((code == 124 || code == 137)); then
    echo "FAIL $name: timed out after ${timeout_s}s: ${command[*]}"
    show_stderr
    exit 1
fi

if ((bless)); then
    if [[ -f "$case_path.out" ]] && ! cmp -s "$case_path.out" "$scratch/stdout"; then
        diff -u -a --label "$name.out (old)" --label "$name.out (new)" \
            "$case_path.out" "$scratch/stdout"
    fi
    cp "$scratch/stdout" "$case_path.out"
    if ((code != 0)); then echo "$code" >"$case_path.code"; else rm -f "$case_path.code"; fi
    echo "blessed $name (exit code $code)"
    show_stderr
    exit 0
fi

expected_code=0
if [[ -f "$case_path.code" ]]; then
    expected_code="$(tr -d '[:space:]' <"$case_path.code")"
fi

failed=0
if [[ ! -f "$case_path.out" ]]; then
    echo "FAIL $name: no $name.out; check this output by hand, then run"
    echo "     tools/bless-script-test.sh $name"
    echo "--- standard output:"
    head -n 200 "$scratch/stdout"
    failed=1
elif ! cmp -s "$case_path.out" "$scratch/stdout"; then
    echo "FAIL $name: standard output differs from $name.out"
    diff -u -a --label "$name.out (expected)" --label "standard output" \
        "$case_path.out" "$scratch/stdout" | head -n 400
    failed=1
fi
if [[ "$code" != "$expected_code" ]]; then
    echo "FAIL $name: exit code $code, expected $expected_code"
    failed=1
fi

if ((failed)); then
    echo "--- command (in $scratch/work): ${command[*]}"
    show_stderr
    [[ "${ZAVIL_KEEP_TMP:-0}" == 1 ]] && keep=1
    exit 1
fi
exit 0
