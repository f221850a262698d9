#!/usr/bin/env bash
# The cost of Basic authentication against a yescrypt hash in secrets.ini, for one httpserver binary:
#   - 200 sequential requests with the right credentials (one curl, a new connection each): seconds
#     in all and milliseconds per request;
#   - 100 parallel requests with wrong credentials (one curl --parallel): the server's peak resident
#     memory (VmHWM) before and after the burst, and the time the burst took.
# Each part runs against a fresh server. Run it for two binaries to compare them:
#
#   bench/auth_cost.sh                                  # build/release/src/app/httpserver
#   bench/auth_cost.sh /path/to/other/httpserver
#
# Needs curl, perl (for the crypt(3) hash) and python3 (a free port).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/src/app/httpserver}")
[ -x "$bin" ] || { echo "$0: $bin is not an executable" >&2; exit 2; }

user=bench
password=right-password
# yescrypt with the system's default cost; a fixed salt keeps runs comparable.
hash=$(perl -e 'print crypt($ARGV[0], "\$y\$j9T\$F5Jx5fExrKuPp53xLKQ..0\$")' "$password")
case "$hash" in \$y\$*) ;; *) echo "$0: this crypt(3) makes no yescrypt hash" >&2; exit 1 ;; esac

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
echo "page" > "$work/www/index.html"
printf '[AUTH]\nUSERNAME=%s\nPASSWORDHASH=%s\n' "$user" "$hash" > "$work/secrets.ini"
chmod 600 "$work/secrets.ini"

start_server() {
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf '[SERVER]\nWEBROOT=www\nHOST=127.0.0.1\nPORT=%s\n' "$port" > "$work/IP_A.INI"
  "$bin" --headless --home "$work" --auth --no-log > "$work/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.05
  done
  echo "$0: the server did not start" >&2
  cat "$work/server.out" >&2
  exit 1
}
stop_server() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"; }
# A curl configuration of `count` requests for the page, each one's body thrown away.
requests() {
  local count=$1
  for i in $(seq "$count"); do printf 'url = "http://127.0.0.1:%s/?%d"\noutput = "/dev/null"\n' "$port" "$i"; done
}
now() { date +%s.%N; }

echo "binary: $bin"
echo "hash: yescrypt (\$y\$j9T\$...), $(nproc) cores"

start_server
requests 200 > "$work/sequential.cfg"
begin=$(now)
codes=$(curl -s -u "$user:$password" -w '%{http_code}\n' -K "$work/sequential.cfg" | sort | uniq -c | xargs)
end=$(now)
awk -v b="$begin" -v e="$end" -v c="$codes" 'BEGIN {
  printf "200 sequential, right credentials: %.2f s, %.1f ms per request (status counts: %s)\n", e - b, (e - b) * 5, c }'
stop_server

start_server
requests 100 > "$work/parallel.cfg"
before=$(peak_kib)
begin=$(now)
codes=$(curl -s --no-progress-meter -u "$user:wrong-password" -w '%{http_code}\n' --parallel --parallel-immediate --parallel-max 100 \
  -K "$work/parallel.cfg" | sort | uniq -c | xargs)
end=$(now)
after=$(peak_kib)
awk -v b="$begin" -v e="$end" -v c="$codes" -v p0="$before" -v p1="$after" 'BEGIN {
  printf "100 parallel, wrong credentials: %.2f s; peak memory %.1f MiB before, %.1f MiB after (status counts: %s)\n",
    e - b, p0 / 1024, p1 / 1024, c }'
stop_server
