#!/usr/bin/env bash
# Rewrites the expected output (NAME.out, and NAME.code when the exit code is
# not 0) of script tests from what the interpreter prints now. Only for output
# you have checked by hand: the diff against the old file is shown.
# Usage: tools/bless-script-test.sh [--zavil PATH] CASE...   (or --all)
# A CASE is a test name (script/core/foo), a name under tests/scripts
# (core/foo) or a path to the .zv file. Without --zavil, build/zavil is
# rebuilt first.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scripts="$root/tests/scripts"
zavil=""
cases=()
all=0

while (($#)); do
    case "$1" in
        --zavil) zavil="${2:?--zavil needs a path}"; shift 2 ;;
        --all) all=1; shift ;;
        -h|--help) sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) cases+=("$1"); shift ;;
    esac
done

if ((all)); then
    while IFS= read -r -d '' f; do cases+=("$f"); done \
        < <(find "$scripts" -name '*.zv' -not -path '*.data/*' -print0 | sort -z)
fi
if ((${#cases[@]} == 0)); then
    echo "bless: name at least one case, or --all (see --help)" >&2
    exit 2
fi

if [[ -z "$zavil" ]]; then
    cmake --build "$root/build" --target zavil >/dev/null
    zavil="$root/build/zavil"
fi

status=0
for c in "${cases[@]}"; do
    c="${c#script/}"
    c="${c%.zv}"
    if [[ -f "$c.zv" ]]; then file="$c.zv"
    elif [[ -f "$scripts/$c.zv" ]]; then file="$scripts/$c.zv"
    else echo "bless: no script test $c" >&2; status=1; continue
    fi
    bash "$scripts/run_script_test.sh" --bless "$zavil" "$file" || status=1
done
exit "$status"
