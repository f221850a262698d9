#!/usr/bin/env bash
# WebDAV PROPFIND side by side on this machine: httpserver (headless, --webdav, log on and written to
# a file) against nginx (Debian package with its dav module and the dav-ext module for PROPFIND) and
# Apache (mod_dav with mod_dav_fs, run in the foreground from a configuration of its own), all on
# one generated folder of small files over loopback. Requests come from curl.
#
# Measured:
#   - time per PROPFIND Depth 1 of a folder of FILES files, with the body clients send most (an
#     explicit <prop> of resourcetype, getcontentlength, getlastmodified, getetag, getcontenttype)
#     and with an empty body (allprop); every answer is checked to list the same entries;
#   - httpserver's resident memory during a PROPFIND Depth 1 of a folder of BIG_FILES entries:
#     VmRSS of a fresh server before the request, its peak (VmHWM, reset just before) during it.
#
# Requests run interleaved (the servers take turns request by request within a body; both bodies,
# then the next round), so that a machine that slows down or speeds up for a few seconds, as this one
# does, hits every server alike.
# The result is a Markdown table on standard output (medians, min-max spread, ratio to the faster
# peer) and the budgets judged on it; progress goes to standard error.
#
#   bench/webdav.sh > table.md
#   ROUNDS=1 REQUESTS=2 BIG_FILES=20000 bench/webdav.sh    # a quick check that everything runs
#
# Settings (environment):
#   ROUNDS=5             rounds of the whole matrix
#   REQUESTS=10          PROPFIND requests per server, body and round (the round's figure is their
#                        median time)
#   FILES=10000          files in the timed folder
#   BIG_FILES=100000     entries in the folder of the memory row
#   HTTPSERVER_BIN       the server (default build/release/src/app/httpserver, as scripts/run builds
#                        it; built when missing, BUILD=1 rebuilds it first)
#   NGINX=nginx          the nginx executable
#   APACHE=apache2       the Apache executable
#   KEEP=0               1 keeps the work folder (configurations, server logs, raw results)
#
# Every process it starts is stopped when it ends, also on Ctrl+C. Needs curl, python3, nginx with
# libnginx-mod-http-dav-ext and apache2 (scripts/setup installs them).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-5}
REQUESTS=${REQUESTS:-10}
FILES=${FILES:-10000}
BIG_FILES=${BIG_FILES:-100000}
KEEP=${KEEP:-0}
BUILD=${BUILD:-0}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
APACHE=${APACHE:-$(command -v apache2 || echo /usr/sbin/apache2)}
HTTPSERVER_BIN=${HTTPSERVER_BIN:-$default_httpserver}
nginx_dav_ext=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
apache_modules=/usr/lib/apache2/modules

need_tools curl python3 "$NGINX" "$APACHE"
[ -f "$nginx_dav_ext" ] || die "nginx's dav-ext module is missing (libnginx-mod-http-dav-ext; scripts/setup installs it)"
for module in mpm_event authz_core dav dav_fs mime; do
  [ -f "$apache_modules/mod_$module.so" ] || die "Apache's mod_$module is missing (apache2)"
done
need_whole_numbers ROUNDS REQUESTS FILES BIG_FILES

# ---- The program under test -----------------------------------------------------------------------
ready_httpserver

# ---- Work folder and ports ---------------------------------------------------------------------
# Shorter looks at starting and stopping servers: the memory row starts and stops one per cell.
poll_seconds=0.05
make_work_folder
read -r port_hs port_hs_mem port_nginx port_apache < <(free_ports 4)

# ---- The folders, the bodies and the configurations ---------------------------------------------
umask 022
chmod 755 "$work"  # nginx workers and Apache's children run as nobody when the script runs as root
mkdir -p "$work/www" "$work/home" "$work/home-mem" "$work/nginx" "$work/apache/run"
say "work folder $work; making $FILES + $BIG_FILES files"
# Small files with names and sizes that vary a little, as in a folder of documents.
python3 - "$work/www" "$FILES" "$BIG_FILES" <<'EOF'
import os, sys
root, files, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for folder, count in (("files", files), ("many", big)):
    os.mkdir(os.path.join(root, folder))
    for i in range(count):
        with open(os.path.join(root, folder, f"document-{i:06d}.txt"), "w") as f:
            f.write("x" * (100 + i % 900))
EOF
files_url=/files/
many_url=/many/

cat >"$work/prop.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:getetag/><D:getcontenttype/></D:prop></D:propfind>
EOF
: >"$work/allprop.xml"

write_config() {
  cat >"$1/IP_A.INI" <<EOF
[SERVER]
WEBROOT=../www
HOST=127.0.0.1
PORT=$2
EOF
}
write_config "$work/home" "$port_hs"
write_config "$work/home-mem" "$port_hs_mem"

run_user=""
run_group=""
if [ "$(id -u)" -eq 0 ]; then
  run_user=nobody
  run_group=$(id -gn nobody)
fi
cat >"$work/nginx/nginx.conf" <<EOF
load_module $nginx_dav_ext;
${run_user:+user $run_user $run_group;}
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  types { text/plain txt; }
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port_nginx;
    root $work/www;
    dav_methods PUT DELETE MKCOL COPY MOVE;
    dav_ext_methods PROPFIND OPTIONS;
  }
}
EOF

# Apache in the foreground with the event MPM; its lock database in a folder its children may write.
mkdir -p "$work/apache/lock"
[ -n "$run_user" ] && chown "$run_user:$run_group" "$work/apache/lock"
cat >"$work/apache/httpd.conf" <<EOF
ServerRoot $work/apache
ServerName 127.0.0.1
Listen 127.0.0.1:$port_apache
PidFile $work/apache/run/apache.pid
DefaultRuntimeDir $work/apache/run
Mutex file:$work/apache/run default
ErrorLog $work/apache/error.log
LogLevel warn
${run_user:+User $run_user}
${run_group:+Group $run_group}
LoadModule mpm_event_module $apache_modules/mod_mpm_event.so
LoadModule authz_core_module $apache_modules/mod_authz_core.so
LoadModule mime_module $apache_modules/mod_mime.so
LoadModule dav_module $apache_modules/mod_dav.so
LoadModule dav_fs_module $apache_modules/mod_dav_fs.so
TypesConfig /etc/mime.types
KeepAlive On
MaxKeepAliveRequests 0
DavLockDB $work/apache/lock/davlock
DocumentRoot $work/www
<Directory />
  Require all denied
</Directory>
<Directory $work/www>
  Dav On
  Require all granted
</Directory>
EOF

# ---- Start everything ---------------------------------------------------------------------------
hs_log="$work/httpserver.log"
say "starting the servers"
start httpserver "$hs_log" "$HTTPSERVER_BIN" --headless --webdav --home "$work/home"
start nginx "$work/nginx/stderr.log" "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  -e "$work/nginx/error.log" -g 'daemon off;'
start apache "$work/apache/stderr.log" "$APACHE" -d "$work/apache" -f "$work/apache/httpd.conf" -DFOREGROUND
wait_ready httpserver "$port_hs" "$hs_log"
wait_ready nginx "$port_nginx" "$work/nginx/error.log"
wait_ready apache "$port_apache" "$work/apache/error.log"

declare -A base=(
  [httpserver]="http://127.0.0.1:$port_hs"
  [nginx]="http://127.0.0.1:$port_nginx"
  [apache]="http://127.0.0.1:$port_apache"
)
servers=(httpserver nginx apache)
bodies=(prop allprop)

# The curl options of a PROPFIND Depth 1 with BODY (an empty body file sends no body).
propfind_options() {
  options=(-sS --fail --max-time 120 -X PROPFIND -H 'Depth: 1')
  if [ -s "$work/$1.xml" ]; then
    options+=(-H 'Content-Type: application/xml; charset=utf-8' --data-binary "@$work/$1.xml")
  fi
}
# One PROPFIND Depth 1: BODY URL OUTPUT.
propfind() {
  local -a options
  propfind_options "$1"
  curl "${options[@]}" -o "$3" "$2"
}

# The <response> elements of a multistatus, whatever prefix the server gives the DAV: namespace.
responses_in() { grep -o '<[A-Za-z0-9_]*:\{0,1\}response[ >]' "$1" | wc -l; }

# Every server answers each body with one response per file and one for the folder, and the asked
# properties of the files are found, not missing.
say "checking the answers"
declare -A answer_bytes=()
for body in "${bodies[@]}"; do
  for server in "${servers[@]}"; do
    propfind "$body" "${base[$server]}$files_url" "$work/answer" || die "$server: PROPFIND ($body) failed"
    count=$(responses_in "$work/answer")
    [ "$count" -eq $((FILES + 1)) ] || die "$server: PROPFIND ($body) listed $count entries, not $((FILES + 1))"
    answer_bytes[$server.$body]=$(stat -c %s "$work/answer")
    cp "$work/answer" "$work/answer-$server-$body.xml"
  done
done
for server in "${servers[@]}"; do
  # What each server answers for a file under the <prop> body: the properties it found.
  found=$(python3 - "$work/answer-$server-prop.xml" <<'EOF'
import sys, xml.etree.ElementTree as ET
tree = ET.parse(sys.argv[1])
for response in tree.getroot():
    href = response.find("{DAV:}href").text
    if href.endswith("/"):
        continue
    names = []
    for propstat in response.findall("{DAV:}propstat"):
        if " 200 " in propstat.find("{DAV:}status").text:
            names += [p.tag.replace("{DAV:}", "") for p in propstat.find("{DAV:}prop")]
    print(" ".join(sorted(names)))
    break
EOF
  ) || die "$server: the answer to the <prop> body is not a multistatus"
  say "$server answers the <prop> body with: $found"
  declare "found_$server=$found"
done

# ---- Measuring ------------------------------------------------------------------------------------
results="$work/results.tsv"
: >"$results"

# CPU time (user and system, clock ticks) of a server: its process and the processes below it
# (nginx's workers, Apache's children), every thread included.
clock_ticks=$(getconf CLK_TCK)
server_ticks() {
  local pid=${pids[$1]} total=0 process ticks
  for process in "$pid" $(pgrep -P "$pid" || true); do
    ticks=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$process/stat" 2>/dev/null) || ticks=0
    total=$((total + ${ticks:-0}))
  done
  echo "$total"
}

# Timed round of one body: REQUESTS PROPFINDs per server, the servers taking turns request by request
# (a new connection each, the first server of a turn changing from turn to turn), so that a slower or
# faster stretch of this machine falls on every server alike. A server's figure is the median of
# curl's time_total, in ms, and its CPU time per request over the round (the others idle meanwhile).
# BODY ROUND
time_round() {
  local body=$1 round=$2 i k server value cpu
  local -a options
  local -A before=() times=()
  propfind_options "$body"
  for server in "${servers[@]}"; do before[$server]=$(server_ticks "$server"); done
  for ((i = 0; i < REQUESTS; i++)); do
    for ((k = 0; k < ${#servers[@]}; k++)); do
      server=${servers[$(((i + k) % ${#servers[@]}))]}
      if value=$(curl "${options[@]}" -o /dev/null -w '%{time_total}' "${base[$server]}$files_url"); then
        times[$server]+="$value"$'\n'
      else
        say "round $round $body $server: curl failed"
      fi
    done
  done
  for server in "${servers[@]}"; do
    [ -n "${times[$server]:-}" ] || continue
    value=$(sort -n <<<"${times[$server]%$'\n'}" | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
      print m * 1000 }')
    cpu=$(awk -v t=$(($(server_ticks "$server") - before[$server])) -v hz="$clock_ticks" -v n="$REQUESTS" \
      'BEGIN { print t * 1000 / hz / n }')
    record "propfind_$body" "$server" "$round" "$value"
    record "cpu_propfind_$body" "$server" "$round" "$cpu"
    say "round $round $body $server: $value ms per request, server CPU $cpu ms per request"
  done
}

kib_of() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"; }

# Memory cell: a fresh httpserver, one small PROPFIND so that a connection thread and the parsers
# exist, VmRSS read and the peak reset; then the PROPFIND Depth 1 of the big folder, and the peak.
# TEST ROUND BODY
memory_cell() {
  local test=$1 round=$2 body=$3 log="$work/httpserver-mem.log" pid before peak started ended
  start httpserver-mem "$log" "$HTTPSERVER_BIN" --headless --webdav --home "$work/home-mem"
  wait_ready httpserver-mem "$port_hs_mem" "$log"
  pid=${pids[httpserver-mem]}
  curl -sS --fail --max-time 10 -X PROPFIND -H 'Depth: 0' -o /dev/null "http://127.0.0.1:$port_hs_mem$many_url" ||
    die "httpserver (memory row) does not answer PROPFIND"
  before=$(kib_of "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs"  # VmHWM starts again from the current VmRSS
  started=$(date +%s.%N)
  propfind "$body" "http://127.0.0.1:$port_hs_mem$many_url" "$work/answer-many" ||
    die "httpserver (memory row): PROPFIND of $BIG_FILES entries failed"
  ended=$(date +%s.%N)
  peak=$(kib_of "$pid" VmHWM)
  local count
  count=$(responses_in "$work/answer-many")
  [ "$count" -eq $((BIG_FILES + 1)) ] || die "httpserver listed $count of $((BIG_FILES + 1)) entries"
  stop_one httpserver-mem
  : >"$log"
  record "$test" httpserver "$round" "$(awk -v a="$peak" -v b="$before" 'BEGIN { print (a - b) / 1024 }')"
  record "${test}_before" httpserver "$round" "$(awk -v b="$before" 'BEGIN { print b / 1024 }')"
  record "${test}_time" httpserver "$round" "$(awk -v a="$started" -v b="$ended" 'BEGIN { print (b - a) * 1000 }')"
  say "round $round $test: VmRSS $((before / 1024)) MiB, peak $((peak / 1024)) MiB during the request"
}

# A short unrecorded pass: the folder in the page cache, first threads made.
say "warming up"
for body in "${bodies[@]}"; do
  for server in "${servers[@]}"; do
    for _ in 1 2; do propfind "$body" "${base[$server]}$files_url" /dev/null || true; done
  done
done
: >"$hs_log"

started=$SECONDS
for round in $(seq 1 "$ROUNDS"); do
  say "---- round $round of $ROUNDS"
  for body in "${bodies[@]}"; do
    time_round "$body" "$round"
    : >"$hs_log"
    memory_cell "memory_$body" "$round" "$body"
  done
done
elapsed=$((SECONDS - started))

# ---- The table ------------------------------------------------------------------------------------
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "## WebDAV PROPFIND side by side, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "- Machine: $(nproc) cores ($cpu), $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM, Linux $(uname -r); client on the same cores, loopback; folders on $(df -T "$work" | awk 'NR == 2 { print $2 }')."
echo "- Servers: $("$HTTPSERVER_BIN" --version 2>/dev/null | head -n 1) (headless, --webdav, log on, written to a file); $("$NGINX" -v 2>&1 | sed 's/^nginx version: //') with dav_methods and the dav-ext module (dav_ext_methods PROPFIND OPTIONS; 2 workers, access_log off); $("$APACHE" -v | awk -F': ' '/^Server version/ { print $2 }') with mod_dav and mod_dav_fs (event MPM, in the foreground)."
echo "- Load: $(curl --version | head -n 1 | awk '{ print $1, $2 }'), $REQUESTS PROPFIND Depth 1 requests per server, body and round, the servers taking turns request by request (a new connection each); a server's figure in a round is the median of time_total; server CPU is user and system time of the server's processes (nginx master and workers, Apache and its children) over the round, per request."
echo "- Folder of $FILES files of 100-999 bytes (names document-NNNNNN.txt); every server listed $((FILES + 1)) responses for each body. Answer sizes (bytes, <prop> / allprop): httpserver ${answer_bytes[httpserver.prop]} / ${answer_bytes[httpserver.allprop]}, nginx ${answer_bytes[nginx.prop]} / ${answer_bytes[nginx.allprop]}, Apache ${answer_bytes[apache.prop]} / ${answer_bytes[apache.allprop]}."
echo "- Properties found for a file under the <prop> body: httpserver: $found_httpserver; nginx: $found_nginx; Apache: $found_apache (the others answered 404 in their propstat)."
echo "- Memory row: a fresh httpserver per cell, one PROPFIND Depth 0 first, then VmRSS read, VmHWM reset (clear_refs) and a PROPFIND Depth 1 of a folder of $BIG_FILES files; growth is VmHWM after minus VmRSS before."
echo "- $ROUNDS rounds, interleaved; measured for ${elapsed} s. Spread is min-max over rounds; \"vs faster peer\" is the ratio of medians to the faster of nginx and Apache for the same body."
echo
python3 - "$results" <<'EOF'
import statistics, sys
from collections import defaultdict

# Test id -> (title, unit). In the order the table shows them.
TESTS = {
    "propfind_prop": ("PROPFIND Depth 1, <prop> body (5 properties)", "ms"),
    "propfind_allprop": ("PROPFIND Depth 1, empty body (allprop)", "ms"),
    "cpu_propfind_prop": ("server CPU per PROPFIND Depth 1, <prop> body", "ms"),
    "cpu_propfind_allprop": ("server CPU per PROPFIND Depth 1, allprop", "ms"),
    "memory_prop": ("resident memory growth, PROPFIND of the big folder, <prop> body", "MiB"),
    "memory_allprop": ("resident memory growth, PROPFIND of the big folder, allprop", "MiB"),
    "memory_prop_before": ("resident memory before, fresh server", "MiB"),
    "memory_prop_time": ("time of the PROPFIND of the big folder, <prop> body", "ms"),
    "memory_allprop_time": ("time of the PROPFIND of the big folder, allprop", "ms"),
}
PEERS = ["nginx", "apache"]
SERVER_ORDER = ["httpserver"] + PEERS
MEMORY_LIMIT = 16.0

rounds = defaultdict(dict)
with open(sys.argv[1]) as results:
    for line in results:
        fields = line.rstrip("\n").split("\t")
        if len(fields) == 4 and fields[3]:
            rounds[(fields[0], fields[1])][int(fields[2])] = float(fields[3])

def number(value):
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}" if value >= 10 else f"{value:.2f}"

def median_of(test, server):
    values = list(rounds.get((test, server), {}).values())
    return statistics.median(values) if values else None

def faster_peer(test):
    medians = [(median_of(test, peer), peer) for peer in PEERS if median_of(test, peer)]
    return min(medians) if medians else (None, None)

print("| Test | Server | Median | Spread (min-max) | Rounds | vs faster peer |")
print("|---|---|---:|---:|---:|---:|")
for test, (title, unit) in TESTS.items():
    reference, _ = faster_peer(test)
    for server in SERVER_ORDER:
        values = list(rounds.get((test, server), {}).values())
        if not values:
            continue
        middle = statistics.median(values)
        ratio = f"{middle / reference:.2f}x" if reference else "-"
        print(f"| {title} | {server} | {number(middle)} {unit} | {number(min(values))}-{number(max(values))}"
              f" | {len(values)} | {ratio} |")

print()
print("| Budget | Measured | Per-round range | Verdict |")
print("|---|---:|---:|---|")
for test, body in (("propfind_prop", "<prop> body"), ("propfind_allprop", "allprop")):
    description = f"PROPFIND Depth 1 of {body}: at most 1.0x the time of the faster of nginx and Apache"
    mine = median_of(test, "httpserver")
    reference, peer = faster_peer(test)
    if mine is None or reference is None:
        print(f"| {description} | not measured | - | - |")
        continue
    # Per round: against the faster peer of that round.
    ours = rounds[(test, "httpserver")]
    pairs = []
    for r in sorted(ours):
        theirs = [rounds[(test, p)][r] for p in PEERS if r in rounds.get((test, p), {})]
        if theirs:
            pairs.append(ours[r] / min(theirs))
    spread = f"{min(pairs):.2f}-{max(pairs):.2f}x" if pairs else "-"
    ratio = mine / reference
    print(f"| {description} | {ratio:.2f}x ({peer}) | {spread} | {'met' if ratio <= 1.0 else 'missed'} |")
for test, body in (("memory_prop", "<prop> body"), ("memory_allprop", "allprop")):
    description = f"resident memory growth during the big folder's PROPFIND ({body}): under {MEMORY_LIMIT:.0f} MiB in every round"
    values = list(rounds.get((test, "httpserver"), {}).values())
    if not values:
        print(f"| {description} | not measured | - | - |")
        continue
    worst = max(values)
    print(f"| {description} | {number(worst)} MiB (largest) | {number(min(values))}-{number(worst)} MiB"
          f" | {'met' if worst < MEMORY_LIMIT else 'missed'} |")
EOF
