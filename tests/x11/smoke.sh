#!/bin/sh
# Opens a real window under a private Xvfb (24-bit), screenshots it, clicks the
# face with xdotool and checks that the feel ran. Usage: smoke.sh ZAVIL DIR
zavil=$1
work=$(mktemp -d)
trap 'kill $zpid $xpid 2>/dev/null; rm -rf "$work"' EXIT
cp "$2/smoke.zv" "$2/check.zv" "$work/"
cd "$work" || exit 1
display=
for n in 91 92 93 94 95 96 97 98 99; do
    if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then display=:$n; break; fi
done
[ -n "$display" ] || { echo "no free display"; exit 1; }
Xvfb $display -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
i=0
while [ ! -e /tmp/.X11-unix/X${display#:} ]; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "Xvfb did not start"; exit 1; }; sleep 0.1
done
DISPLAY=$display "$zavil" -w smoke.zv > out.txt 2>&1 &
zpid=$!
i=0
while [ ! -e shown.txt ]; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "the window was not shown"; cat out.txt; exit 1; }; sleep 0.1
done
sleep 0.5
import -display $display -window root shot.png || exit 1
DISPLAY=$display xdotool mousemove 45 40 click 1
wait $zpid
cat out.txt
"$zavil" -w check.zv
