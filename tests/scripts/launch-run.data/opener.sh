#!/bin/sh
# Stands in for xdg-open: records what it was asked to open.
for a in "$@"; do printf '[%s]' "$a"; done >> opened.txt
echo >> opened.txt
[ "$1" = "fail-me" ] && exit 3
exit 0
