#!/usr/bin/env bash
# Records the output of a network test as its expectation (read it first).
# Usage: tools run from the worktree: tests/net/bless.sh ZAVIL-BINARY NAME
set -uo pipefail
here="$(dirname "$(realpath "$0")")"
: > "$here/$2.out"
bash "$here/run.sh" "$1" "$2" | sed -n '/^@@/,$p' | grep '^+' | sed 's/^+//' > "$here/$2.out.new"
mv "$here/$2.out.new" "$here/$2.out"
cat "$here/$2.out"
