#!/usr/bin/env bash
# Key generation seen from outside the interpreter: two separate runs make
# different RSA keys (the library's generator is seeded by the operating
# system, not by the interpreter's seedable one), and DH and DSA parameter
# generation show their progress line on the console.
# Usage: keys_test.sh ZAVIL
set -euo pipefail
zavil="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME="$work"

cat > rsa.zv <<'ZV'
ZAVIL []
random/seed 1
k: rsa-make-key
rsa-generate-key k 512 65537
print enbase/base k/n 16
ZV
first="$("$zavil" -w rsa.zv < /dev/null)"
second="$("$zavil" -w rsa.zv < /dev/null)"
[[ ${#first} -ge 128 ]] || { echo "no modulus printed: $first"; exit 1; }
[[ "$first" != "$second" ]] || { echo "two runs made the same RSA key"; exit 1; }

cat > progress.zv <<'ZV'
ZAVIL []
d: dh-make-key/generate 512 2
print ["dh" binary? d/p d/g]
s: dsa-make-key/generate 1024
print ["dsa" binary? s/p binary? s/q binary? s/g]
ZV
out="$("$zavil" -w progress.zv < /dev/null)"
grep -q '^dh true #{02}$' <<<"$out" || { echo "dh parameters: $out"; exit 1; }
grep -q '^dsa true true true$' <<<"$out" || { echo "dsa parameters: $out"; exit 1; }
# Each generation prints marks from ".+*" and ends its line.
marks="$(grep -c '^[.+*]*[+*][.+*]*'$'\r''\?$' <<<"$out" || true)"
[[ "$marks" -ge 2 ]] || { echo "no progress line: $out"; exit 1; }
echo "keys: two runs differ; progress shown"
