#!/usr/bin/env bash
# Side-by-side load test on this machine: httpserver (headless, log on and written to a file)
# against nginx (Debian package; 2 workers, sendfile on, no access log) and python3 -m http.server,
# all on one generated web root over loopback, plus the engine alone with keep-alive
# (bench/engine_keepalive) against nginx with keep-alive. Load comes from wrk and openssl s_time.
#
# Cells run interleaved (every server of a test, then the next test; all tests, then the next
# round), so that a machine that slows down or speeds up during the run hits every server alike.
# The result is a Markdown table on standard output (medians, min-max spread, ratio to nginx) and the
# budgets judged on it; progress goes to standard error.
#
#   bench/compare.sh > table.md
#   ROUNDS=1 DURATION=1 PY_DURATION=1 bench/compare.sh      # a quick check that everything runs
#
# Settings (environment):
#   ROUNDS=5             rounds of the whole matrix
#   DURATION=3           seconds per wrk and s_time cell
#   PY_DURATION=2        seconds per cell of python3 -m http.server (slow; only the 1 KB rows)
#   IDLE_CONNECTIONS=1000  idle connections held for the memory row
#   HTTPSERVER_BIN       the server (default build/release/src/app/httpserver, as scripts/run builds it)
#   ENGINE_KEEPALIVE_BIN the keep-alive engine program (default build/release/bench/engine_keepalive)
#                        Either default is built (Release, into build/release) when it is missing;
#                        BUILD=1 rebuilds both defaults first (an up-to-date build costs seconds).
#   NGINX=nginx          the nginx executable
#   KEEP=0               1 keeps the work folder (configurations, server logs, raw results)
#   UPLOADS=1            0 leaves out the uploads section (bench/uploads.sh, run after the table with
#                        the same ROUNDS, KEEP, HTTPSERVER_BIN and NGINX; it can also run alone)
#
# Every process it starts is stopped when it ends, also on Ctrl+C. Needs wrk, nginx, openssl, curl
# and python3 (scripts/setup installs them).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-3}
PY_DURATION=${PY_DURATION:-2}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-1000}
KEEP=${KEEP:-0}
BUILD=${BUILD:-0}
UPLOADS=${UPLOADS:-1}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
default_engine="$repo/build/release/bench/engine_keepalive"
HTTPSERVER_BIN=${HTTPSERVER_BIN:-$default_httpserver}
ENGINE_KEEPALIVE_BIN=${ENGINE_KEEPALIVE_BIN:-$default_engine}

need_tools wrk openssl curl python3 "$NGINX"
need_whole_numbers ROUNDS DURATION PY_DURATION IDLE_CONNECTIONS

# ---- The programs under test -------------------------------------------------------------------
# The same configuration as scripts/run, with the benchmark programs on.
build_targets=()
if wants_build "$HTTPSERVER_BIN" "$default_httpserver"; then build_targets+=(httpserver); fi
if wants_build "$ENGINE_KEEPALIVE_BIN" "$default_engine"; then build_targets+=(engine_keepalive); fi
if [ ${#build_targets[@]} -gt 0 ]; then
  build_release -DHTTPSERVER_BUILD_BENCH=ON "${build_targets[@]}"
fi
[ -x "$HTTPSERVER_BIN" ] || die "no httpserver at $HTTPSERVER_BIN"
[ -x "$ENGINE_KEEPALIVE_BIN" ] || die "no engine_keepalive at $ENGINE_KEEPALIVE_BIN"

# ---- Work folder and ports ---------------------------------------------------------------------
make_work_folder
read -r port_hs port_hs_nolog port_hs_tls port_hs_tls_ec port_nginx port_nginx_tls port_nginx_tls_ec \
  port_python port_engine < <(free_ports 9)

# ---- The web root and the configurations -------------------------------------------------------
umask 022
chmod 755 "$work"  # nginx workers run as nobody when the script runs as root
mkdir -p "$work/www" "$work/home" "$work/home-nolog" "$work/home-ec/certs" "$work/nginx"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/www/10m.bin"
printf '<!DOCTYPE html>\n<html><head><title>bench</title></head><body><p>bench</p></body></html>\n' \
  >"$work/www/index.html"

# The homes of the server: IP_A.INI beside the logs; the web root is the shared one.
write_config() {
  cat >"$1/IP_A.INI" <<EOF
[SERVER]
WEBROOT=../www
HOST=127.0.0.1
PORT=$2
SSLPORT=$3
[CERT]
ROOTCERT=certs/ca.pem
SCERT=certs/server.pem
RSAKEY=certs/server.key
EOF
}
write_config "$work/home" "$port_hs" "$port_hs_tls"
write_config "$work/home-nolog" "$port_hs_nolog" "$port_hs_tls"
write_config "$work/home-ec" "$port_hs_tls_ec" "$port_hs_tls_ec"
# Demo certificates; the key's pass phrase goes to home/secrets.ini, and nginx reads it from a file
# of its own. Neither is printed.
"$repo/scripts/make-demo-certs" "$work/home" >/dev/null
(
  umask 077
  awk -F= '/^[ \t]*KEYPASSPHRASE[ \t]*=/ { sub(/^[^=]*=[ \t]*/, ""); print; exit }' \
    "$work/home/secrets.ini" >"$work/nginx/keypass"
)
# The ECDSA rows: a self-signed P-256 certificate, its own trust anchor; the key has no pass phrase.
(
  umask 077
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout "$work/home-ec/certs/server.key" \
    -out "$work/home-ec/certs/server.pem" 2>/dev/null
) || die "openssl could not make the ECDSA certificate"
chmod 644 "$work/home-ec/certs/server.pem"
cp "$work/home-ec/certs/server.pem" "$work/home-ec/certs/ca.pem"

nginx_user=""
if [ "$(id -u)" -eq 0 ]; then
  nginx_user="user nobody $(id -gn nobody);"
fi
cat >"$work/nginx/nginx.conf" <<EOF
$nginx_user
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  default_type application/octet-stream;
  types { text/html html; }
  sendfile on;
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port_nginx;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$port_nginx_tls ssl;
    root $work/www;
    ssl_certificate $work/home/certs/server.pem;
    ssl_certificate_key $work/home/certs/server.key;
    ssl_password_file $work/nginx/keypass;
    # As httpserver: TLS 1.2 and 1.3 (this nginx would also offer 1.0 and 1.1, and prefer 1.2).
    ssl_protocols TLSv1.2 TLSv1.3;
  }
  server {
    listen 127.0.0.1:$port_nginx_tls_ec ssl;
    root $work/www;
    ssl_certificate $work/home-ec/certs/server.pem;
    ssl_certificate_key $work/home-ec/certs/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
  }
}
EOF

# ---- Start everything ---------------------------------------------------------------------------
hs_log="$work/httpserver.log"
hs_tls_log="$work/httpserver-tls.log"
say "work folder $work; starting the servers"
start httpserver "$hs_log" "$HTTPSERVER_BIN" --headless --home "$work/home"
start httpserver-nolog "$work/httpserver-nolog.log" "$HTTPSERVER_BIN" --headless --no-log --home "$work/home-nolog"
start httpserver-tls "$hs_tls_log" "$HTTPSERVER_BIN" --headless --ssl --home "$work/home"
hs_tls_ec_log="$work/httpserver-tls-ec.log"
start httpserver-tls-ec "$hs_tls_ec_log" "$HTTPSERVER_BIN" --headless --ssl --home "$work/home-ec"
start nginx "$work/nginx/stderr.log" "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  -e "$work/nginx/error.log" -g 'daemon off;'
start python "$work/python.log" python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port_python"
start engine_keepalive "$work/engine_keepalive.log" "$ENGINE_KEEPALIVE_BIN" "$port_engine"

wait_ready httpserver "$port_hs" "$hs_log"
wait_ready httpserver-nolog "$port_hs_nolog" "$work/httpserver-nolog.log"
wait_ready httpserver-tls "$port_hs_tls" "$hs_tls_log"
wait_ready httpserver-tls-ec "$port_hs_tls_ec" "$hs_tls_ec_log"
wait_ready nginx "$port_nginx" "$work/nginx/error.log"
wait_ready nginx "$port_nginx_tls" "$work/nginx/error.log"
wait_ready nginx "$port_nginx_tls_ec" "$work/nginx/error.log"
wait_ready python "$port_python" "$work/python.log"
wait_ready engine_keepalive "$port_engine" "$work/engine_keepalive.log"

# Every server answers the same bytes.
check() {
  local what=$1 url=$2 file=$3
  shift 3
  curl -sS --fail --max-time 10 "$@" -o "$work/check" "$url" || die "$what: $url failed"
  cmp -s "$work/check" "$file" || die "$what: $url answered other bytes than $file"
}
ca="$work/home/certs/ca.pem"
for entry in "httpserver $port_hs" "httpserver-nolog $port_hs_nolog" "nginx $port_nginx" "python $port_python"; do
  read -r name port <<<"$entry"
  check "$name" "http://127.0.0.1:$port/1k.bin" "$work/www/1k.bin"
  check "$name" "http://127.0.0.1:$port/10m.bin" "$work/www/10m.bin"
done
check httpserver-tls "https://127.0.0.1:$port_hs_tls/1k.bin" "$work/www/1k.bin" --cacert "$ca"
check nginx-tls "https://127.0.0.1:$port_nginx_tls/1k.bin" "$work/www/1k.bin" --cacert "$ca"
ca_ec="$work/home-ec/certs/ca.pem"
check httpserver-tls-ec "https://127.0.0.1:$port_hs_tls_ec/1k.bin" "$work/www/1k.bin" --cacert "$ca_ec"
check nginx-tls-ec "https://127.0.0.1:$port_nginx_tls_ec/1k.bin" "$work/www/1k.bin" --cacert "$ca_ec"
curl -sS --fail --max-time 10 -o /dev/null "http://127.0.0.1:$port_engine/" || die "engine_keepalive does not answer"
grep -q 'Listening for HTTP connections' "$hs_log" || die "httpserver's log is not on: $hs_log"

tls_of() { openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null | awk '/^New, /{print $2, $5}'; }
tls_hs=$(tls_of "$port_hs_tls")
tls_nginx=$(tls_of "$port_nginx_tls")
tls_hs_ec=$(tls_of "$port_hs_tls_ec")
tls_nginx_ec=$(tls_of "$port_nginx_tls_ec")

# ---- Measuring ------------------------------------------------------------------------------------
results="$work/results.tsv"
errors="$work/errors.tsv"
: >"$results"
: >"$errors"

# wrk's latency figures: "1.23ms" -> milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
  f = u == "us" ? 0.001 : u == "ms" ? 1 : u == "s" ? 1000 : u == "m" ? 60000 : -1; print (f < 0 ? "" : n * f) }'; }

# After a cell of the logging server: the log's size is noted and the file emptied, so that a long
# run does not fill the disk. The server appends (O_APPEND), so it goes on writing at the new end.
last_log_lines=0
empty_log() {
  last_log_lines=$(wc -l <"$1")
  : >"$1"
}

# wrk cell: TEST SERVER ROUND SECONDS CONNECTIONS URL HEADER [METRIC...]; METRIC: rps, mib:BYTES (the
# size of the file), p99:TEST
last_requests=0
wrk_cell() {
  local test=$1 server=$2 round=$3 seconds=$4 connections=$5 url=$6 header=$7
  shift 7
  local threads=2 output rps
  [ "$connections" -lt 2 ] && threads=1
  output=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 10s --latency -H "$header" "$url" 2>&1) || true
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$output")
  if [ -z "$rps" ]; then
    say "round $round $test $server: wrk gave no figure:"
    echo "$output" >&2
    record_failures "$test" "$server" 1
    return
  fi
  last_requests=$(awk '/ requests in / { print $1 }' <<<"$output")
  local failed
  failed=$(awk '/Socket errors:/ { gsub(/,/, ""); s += $4 + $6 + $8 + $10 } /Non-2xx or 3xx responses:/ { s += $5 }
    END { print s + 0 }' <<<"$output")
  record_failures "$test" "$server" "$failed"
  local metric value shown=""
  for metric in "$@"; do
    case $metric in
      rps) value=$rps ;;
      # Requests/s times the file's size: wrk prints its transfer rate to three digits only.
      mib:*) value=$(awk -v r="$rps" -v b="${metric#mib:}" 'BEGIN { print r * b / 1048576 }') ;;
      p99:*)
        value=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$output")")
        record "${metric#p99:}" "$server" "$round" "$value"
        shown+=" p99 ${value} ms"
        continue
        ;;
    esac
    record "$test" "$server" "$round" "$value"
    shown+=" $value ${metric%%:*}"
  done
  [ "$failed" != 0 ] && shown+=" (errors $failed)"
  say "round $round $test $server:$shown"
}

# s_time cell: full TLS handshakes per second, each followed by a GET of the 1 KB file so that the
# server completes it. PARALLEL clients, each one handshake after the other; the rate is taken over
# the wall time measured here (s_time reports whole seconds only). TEST SERVER ROUND PORT PARALLEL
stime_cell() {
  local test=$1 server=$2 round=$3 port=$4 parallel=$5 i count total=0 started ended value
  local -a clients=()
  started=$(date +%s.%N)
  for ((i = 0; i < parallel; i++)); do
    openssl s_time -connect "127.0.0.1:$port" -new -www /1k.bin -time "$DURATION" >"$work/s_time.$i" 2>&1 &
    clients+=($!)
    pids[s_time.$i]=$!
  done
  for ((i = 0; i < parallel; i++)); do
    wait "${clients[$i]}" || true
    unset "pids[s_time.$i]"
  done
  ended=$(date +%s.%N)
  for ((i = 0; i < parallel; i++)); do
    count=$(awk '/connections in .* real seconds/ { print $1 }' "$work/s_time.$i")
    if [ -z "$count" ]; then
      say "round $round $test $server: s_time gave no figure:"
      cat "$work/s_time.$i" >&2
      record_failures "$test" "$server" 1
      return
    fi
    total=$((total + count))
  done
  value=$(awk -v n="$total" -v a="$started" -v b="$ended" 'BEGIN { print n / (b - a) }')
  record "$test" "$server" "$round" "$value"
  say "round $round $test $server: $value handshakes/s"
}

# Idle connections cell: resident memory growth in MiB. TEST SERVER ROUND PORT PID
idle_cell() {
  local test=$1 server=$2 round=$3 port=$4 pid=$5 output before after held
  output=$(python3 "$repo/bench/idle_connections.py" --port "$port" --count "$IDLE_CONNECTIONS" --pid "$pid" 2>&1) || true
  read -r before after held < <(sed -n 's/^rss_before_kib=\([0-9]*\) rss_after_kib=\([0-9]*\) held=\(-\{0,1\}[0-9]*\)$/\1 \2 \3/p' <<<"$output") || true
  if [ -z "${held:-}" ]; then
    say "round $round $test $server: the idle connection helper failed:"
    echo "$output" >&2
    record_failures "$test" "$server" 1
    return
  fi
  record "$test" "$server" "$round" "$(awk -v a="$after" -v b="$before" 'BEGIN { print (a - b) / 1024 }')"
  record "${test}_held" "$server" "$round" "$(awk -v a="$after" 'BEGIN { print a / 1024 }')"
  local missing=$((IDLE_CONNECTIONS - held))
  [ $missing -lt 0 ] && missing=0
  record_failures "$test" "$server" "$missing"
  say "round $round $test $server: RSS $((before / 1024)) -> $((after / 1024)) MiB with $held connections held"
}

hs="http://127.0.0.1:$port_hs"
hs_nolog="http://127.0.0.1:$port_hs_nolog"
ng="http://127.0.0.1:$port_nginx"
py="http://127.0.0.1:$port_python"
close="Connection: close"
keep="Connection: keep-alive"

# A short unrecorded pass: files in the page cache, first threads and TLS state made.
say "warming up"
for url in "$hs/1k.bin" "$hs_nolog/1k.bin" "$ng/1k.bin" "$py/1k.bin" "$hs/10m.bin" "$ng/10m.bin" \
  "https://127.0.0.1:$port_hs_tls/1k.bin" "https://127.0.0.1:$port_nginx_tls/1k.bin" \
  "https://127.0.0.1:$port_hs_tls_ec/1k.bin" "https://127.0.0.1:$port_nginx_tls_ec/1k.bin"; do
  wrk -t2 -c8 -d1s -H "$close" "$url" >/dev/null 2>&1 || true
done
wrk -t2 -c8 -d1s -H "$keep" "http://127.0.0.1:$port_engine/" >/dev/null 2>&1 || true
empty_log "$hs_log"
empty_log "$hs_tls_log"
empty_log "$hs_tls_ec_log"

log_lines_c16=0
requests_c16=0
started=$SECONDS
for round in $(seq 1 "$ROUNDS"); do
  say "---- round $round of $ROUNDS"
  d=$DURATION
  wrk_cell 1k_close_c1 httpserver "$round" "$d" 1 "$hs/1k.bin" "$close" rps
  empty_log "$hs_log"
  wrk_cell 1k_close_c1 nginx "$round" "$d" 1 "$ng/1k.bin" "$close" rps
  wrk_cell 1k_close_c1 "python http.server" "$round" "$PY_DURATION" 1 "$py/1k.bin" "$close" rps

  wrk_cell 1k_close_c16 httpserver "$round" "$d" 16 "$hs/1k.bin" "$close" rps
  empty_log "$hs_log"
  log_lines_c16=$last_log_lines
  requests_c16=$last_requests
  wrk_cell 1k_close_c16 "httpserver --no-log" "$round" "$d" 16 "$hs_nolog/1k.bin" "$close" rps
  wrk_cell 1k_close_c16 nginx "$round" "$d" 16 "$ng/1k.bin" "$close" rps
  wrk_cell 1k_close_c16 "python http.server" "$round" "$PY_DURATION" 16 "$py/1k.bin" "$close" rps

  wrk_cell 1k_close_c64 httpserver "$round" "$d" 64 "$hs/1k.bin" "$close" rps p99:p99_c64
  empty_log "$hs_log"
  wrk_cell 1k_close_c64 nginx "$round" "$d" 64 "$ng/1k.bin" "$close" rps p99:p99_c64
  wrk_cell 1k_close_c64 "python http.server" "$round" "$PY_DURATION" 64 "$py/1k.bin" "$close" rps p99:p99_c64

  wrk_cell 10m_c4 httpserver "$round" "$d" 4 "$hs/10m.bin" "$close" mib:$((10 * 1024 * 1024))
  empty_log "$hs_log"
  wrk_cell 10m_c4 nginx "$round" "$d" 4 "$ng/10m.bin" "$close" mib:$((10 * 1024 * 1024))

  wrk_cell ka_1k_c16 engine_keepalive "$round" "$d" 16 "http://127.0.0.1:$port_engine/1k.bin" "$keep" rps
  wrk_cell ka_1k_c16 httpserver "$round" "$d" 16 "$hs/1k.bin" "$keep" rps
  empty_log "$hs_log"
  wrk_cell ka_1k_c16 nginx "$round" "$d" 16 "$ng/1k.bin" "$keep" rps

  wrk_cell https_close_c16 httpserver "$round" "$d" 16 "https://127.0.0.1:$port_hs_tls/1k.bin" "$close" rps
  empty_log "$hs_tls_log"
  wrk_cell https_close_c16 nginx "$round" "$d" 16 "https://127.0.0.1:$port_nginx_tls/1k.bin" "$close" rps

  stime_cell tls_new_c1 httpserver "$round" "$port_hs_tls" 1
  empty_log "$hs_tls_log"
  stime_cell tls_new_c1 nginx "$round" "$port_nginx_tls" 1
  stime_cell tls_new_c4 httpserver "$round" "$port_hs_tls" 4
  empty_log "$hs_tls_log"
  stime_cell tls_new_c4 nginx "$round" "$port_nginx_tls" 4
  stime_cell tls_new_ec_c1 httpserver "$round" "$port_hs_tls_ec" 1
  empty_log "$hs_tls_ec_log"
  stime_cell tls_new_ec_c1 nginx "$round" "$port_nginx_tls_ec" 1
  stime_cell tls_new_ec_c4 httpserver "$round" "$port_hs_tls_ec" 4
  empty_log "$hs_tls_ec_log"
  stime_cell tls_new_ec_c4 nginx "$round" "$port_nginx_tls_ec" 4

  idle_cell idle_rss httpserver "$round" "$port_hs" "${pids[httpserver]}"
  empty_log "$hs_log"
  idle_cell idle_rss nginx "$round" "$port_nginx" "${pids[nginx]}"
done
elapsed=$((SECONDS - started))

# ---- The table ------------------------------------------------------------------------------------
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "## Side-by-side run, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "- Machine: $(nproc) cores ($cpu), $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM, Linux $(uname -r); load generator on the same cores, loopback."
echo "- Servers: $("$HTTPSERVER_BIN" --version 2>/dev/null | head -n 1) (headless, log on, written to a file; --no-log row for the log's cost); $("$NGINX" -v 2>&1 | sed 's/^nginx version: //') (2 workers, sendfile on, access_log off, keepalive_requests 1000000); python3 -m http.server ($(python3 --version 2>&1)); engine_keepalive (the engine alone, KeepAlive on, 1 KB body from memory)."
echo "- Load: $(wrk --version 2>&1 | head -n 1 | awk '{ print $1, $2 }') (-t1 for c=1, -t2 otherwise, --timeout 10s, \"Connection: close\" for a new connection per request, \"Connection: keep-alive\" for the keep-alive row); $(openssl version | awk '{ print $1, $2 }') s_time -new -www /1k.bin for full handshakes (1 or 4 clients; wrk resumes TLS sessions, so its HTTPS row is not one of full handshakes); $IDLE_CONNECTIONS idle connections held by bench/idle_connections.py (VmRSS of the server, nginx master and workers summed, before and while held)."
echo "- TLS negotiated (protocol, cipher): RSA rows httpserver ${tls_hs:-?}, nginx ${tls_nginx:-?}, same certificate and RSA key (scripts/make-demo-certs); ECDSA rows httpserver ${tls_hs_ec:-?}, nginx ${tls_nginx_ec:-?}, same self-signed P-256 certificate and key."
echo "- $ROUNDS rounds, ${DURATION} s per cell (python ${PY_DURATION} s), interleaved; measured for ${elapsed} s. Spread is min-max over rounds; \"vs nginx\" is the ratio of medians; errors are failed or non-2xx requests summed over rounds (for the idle row: connections not accepted)."
if [ "$requests_c16" -gt 0 ] 2>/dev/null; then
  echo "- The log was on: httpserver wrote $log_lines_c16 log lines for $requests_c16 requests in its last 1 KB c=16 cell."
fi
echo
python3 "$repo/bench/summarize.py" "$results" --errors "$errors"

# ---- Uploads ----------------------------------------------------------------------------------------
# On a quiet machine: this run's servers are stopped first.
if [ "$UPLOADS" = 1 ]; then
  stop_all
  echo
  ROUNDS=$ROUNDS KEEP=$KEEP HTTPSERVER_BIN=$HTTPSERVER_BIN NGINX=$NGINX "$repo/bench/uploads.sh"
fi
