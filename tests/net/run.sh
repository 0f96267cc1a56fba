#!/usr/bin/env bash
# Runs tests/net/NAME.zv against real servers on 127.0.0.1 that NAME.servers
# starts (sourced here, with the helpers below); the script's output must
# equal NAME.out. Every server is stopped when the test ends, whatever the
# outcome, and the run is bounded in time. Nothing leaves the machine.
# Usage: run.sh ZAVIL-BINARY NAME
set -uo pipefail
zavil="$(realpath "$1")"
name="$2"
here="$(dirname "$(realpath "$0")")"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/zavil-net.XXXXXX")"
server_pids=()
stop_servers() {
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$scratch"
}
trap stop_servers EXIT
mkdir -p "$scratch/work" "$scratch/home"
cd "$scratch/work" || exit 2
cp "$here/$name.zv" "$here/../scripts/support/test-errors.zv" .
echo "ZAVIL [Title: \"The ports of the test servers\"]" > ports.zv

# A test CA and server certificates signed by it: good (localhost and
# 127.0.0.1), wrongname (another host only) and expired (good names, past dates).
make_test_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Test CA" \
        -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null || return 1
    mkdir -p ca-db && : > ca-db/index && echo 01 > ca-db/serial
    printf '%s\n' '[ca]' 'default_ca=test' '[test]' 'database=ca-db/index' 'serial=ca-db/serial' \
        'new_certs_dir=ca-db' 'certificate=ca.pem' 'private_key=ca.key' 'default_md=sha256' 'policy=any' \
        'unique_subject=no' '[any]' 'commonName=supplied' > ca.cnf
    local name san start end
    while read -r name san start end; do
        openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" 2>/dev/null || return 1
        printf 'subjectAltName=%s\nbasicConstraints=CA:false\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
        openssl ca -batch -config ca.cnf -notext -in "$name.csr" -out "$name.pem" -startdate "$start" \
            -enddate "$end" -extfile "$name.ext" 2>/dev/null || return 1
    done <<'CERTS'
good DNS:localhost,IP:127.0.0.1 20200101000000Z 20991231000000Z
wrongname DNS:elsewhere.test 20200101000000Z 20991231000000Z
expired DNS:localhost,IP:127.0.0.1 20200101000000Z 20200201000000Z
CERTS
}

# Waits for a server's log to name its port, and writes WORD: PORT to ports.zv.
record_port() {
    local word="$1" log="$2" pattern="$3" port=""
    for _ in $(seq 200); do
        port="$(sed -n "s/$pattern/\\1/p" "$log" | head -n 1)"
        [[ -n "$port" ]] && break
        sleep 0.05
    done
    [[ -n "$port" ]] || { echo "FAIL: server $word did not start"; cat "$log"; exit 1; }
    echo "$word: $port" >> ports.zv
}

# openssl s_server on a port the system picks: WORD CERT-NAME OPTIONS...
start_tls_server() {
    local word="$1" cert="$2"
    shift 2
    timeout 100 openssl s_server -accept 127.0.0.1:0 -cert "$cert.pem" -key "$cert.key" "$@" \
        </dev/null > "$word.log" 2>&1 &
    server_pids+=($!)
    record_port "$word" "$word.log" '^ACCEPT 127.0.0.1:\([0-9]*\)'
}

# The system's Python, where the distribution's modules (pyftpdlib) are.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3

# A Python responder from tests/net/: WORD SCRIPT ARGS... (it prints "PORT n").
start_python_server() {
    local word="$1" script="$2"
    shift 2
    timeout 100 "$python" -u "$here/$script" "$@" </dev/null > "$word.log" 2>&1 &
    server_pids+=($!)
    record_port "$word" "$word.log" '^PORT \([0-9]*\)'
}

# shellcheck source=/dev/null
source "$here/$name.servers" || { echo "FAIL: servers did not start"; exit 1; }
environment=(PATH="$PATH" HOME="$scratch/home" TZ=UTC LC_ALL=C)
for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [[ -n "${!var:-}" ]] && environment+=("$var=${!var}")
done
env -i "${environment[@]}" timeout 90 "$zavil" -w "$name.zv" </dev/null > out.txt 2>&1
code=$?
if ! diff -u "$here/$name.out" out.txt || ((code != 0)); then
    echo "FAIL: exit code $code"
    exit 1
fi
echo "ok"
