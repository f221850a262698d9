#!/usr/bin/env bash
# Uploads side by side on this machine: httpserver (headless, --upload, log on and written to a file)
# against nginx (Debian package; dav_methods PUT, client_max_body_size 0, its body temp folder on the
# same disk, no access log). curl sends a file that is in the page cache over loopback; each server
# writes into a folder of the work folder, on one disk.
#
# Cells, per round, interleaved as in compare.sh:
#   - a PUT of UPLOAD_MIB (curl -T) to httpserver, then to nginx (which writes the body to a temporary
#     file and renames it: the same work as httpserver's unnamed file linked in at the end);
#   - the limit for context: the same bytes through a pipe into a file on the same disk
#     (cat file | cat > out; not cp, which copies inside the kernel);
#   - a multipart form post of the same file to httpserver (curl -F file=@...);
#   - the resident memory of each server while RSS_UPLOAD_MIB streams in by PUT (VmRSS before and at
#     its peak, sampled every 10 ms by bench/upload_rss.py; nginx's master and workers summed).
# Stored files are checked for their size and removed after every cell, so the disk does not fill.
# The result is a Markdown table on standard output (medians, min-max spread, ratio to nginx) and the
# budgets judged on it; progress goes to standard error.
#
#   bench/uploads.sh > uploads.md
#   ROUNDS=1 UPLOAD_MIB=64 RSS_UPLOAD_MIB=256 bench/uploads.sh     # a quick check that everything runs
#
# Settings (environment):
#   ROUNDS=3             rounds
#   UPLOAD_MIB=1024      size of the upload of the throughput rows
#   RSS_UPLOAD_MIB=4096  size of the upload of the memory row (a sparse file: its reading costs nothing)
#   MIN_FREE_GIB=12      below this much free space in the work folder's file system, nothing runs
#   HTTPSERVER_BIN       the server (default build/release/src/app/httpserver; built when missing,
#                        BUILD=1 rebuilds it first)
#   NGINX=nginx          the nginx executable
#   KEEP=0               1 keeps the work folder (configurations, server logs, raw results)
#   TMPDIR=/tmp          where the work folder goes: the disk the servers write to
#
# Every process it starts is stopped when it ends, also on Ctrl+C. Needs nginx, curl and python3.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-3}
UPLOAD_MIB=${UPLOAD_MIB:-1024}
RSS_UPLOAD_MIB=${RSS_UPLOAD_MIB:-4096}
MIN_FREE_GIB=${MIN_FREE_GIB:-12}
KEEP=${KEEP:-0}
BUILD=${BUILD:-0}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
HTTPSERVER_BIN=${HTTPSERVER_BIN:-$default_httpserver}

need_tools curl python3 "$NGINX"
need_whole_numbers ROUNDS UPLOAD_MIB RSS_UPLOAD_MIB MIN_FREE_GIB
ready_httpserver

# ---- Free space first: nothing is made on a disk that is nearly full ------------------------------
base=${TMPDIR:-/tmp}
free_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((MIN_FREE_GIB * 1024 * 1024)) ]; then
  message="skipped: $((free_kib / 1024 / 1024)) GiB free in $base, $MIN_FREE_GIB GiB wanted"
  say "$message"
  echo "## Uploads: $message"
  exit 0
fi

# ---- Work folder and ports ---------------------------------------------------------------------
# The uploads themselves are large; with KEEP=1 only what tells how the run went is kept.
kept_without=(source hs-root nginx/root nginx/body pipe)
make_work_folder
read -r port_hs port_nginx < <(free_ports 2)

# ---- Sources, folders and configurations -----------------------------------------------------------
umask 022
chmod 755 "$work"  # nginx workers run as nobody when the script runs as root
mkdir -p "$work/source" "$work/home" "$work/hs-root" "$work/nginx/root" "$work/nginx/body" "$work/pipe"
source_file="$work/source/upload.bin"
rss_source="$work/source/rss.bin"
upload_bytes=$((UPLOAD_MIB * 1024 * 1024))
rss_bytes=$((RSS_UPLOAD_MIB * 1024 * 1024))
say "work folder $work; writing the ${UPLOAD_MIB} MiB source"
head -c "$upload_bytes" /dev/urandom >"$source_file"
truncate -s "$rss_bytes" "$rss_source"

cat >"$work/home/IP_A.INI" <<EOF
[SERVER]
WEBROOT=../hs-root
HOST=127.0.0.1
PORT=$port_hs
[ACCESS]
/ = *:rwd
EOF

nginx_user=""
if [ "$(id -u)" -eq 0 ]; then
  nginx_user="user nobody $(id -gn nobody);"
  chown nobody "$work/nginx/root" "$work/nginx/body"
fi
cat >"$work/nginx/nginx.conf" <<EOF
$nginx_user
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port_nginx;
    root $work/nginx/root;
    dav_methods PUT;
  }
}
EOF

hs_log="$work/httpserver.log"
say "starting the servers"
start httpserver "$hs_log" "$HTTPSERVER_BIN" --headless --upload --home "$work/home"
start nginx "$work/nginx/stderr.log" "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  -e "$work/nginx/error.log" -g 'daemon off;'
wait_ready httpserver "$port_hs" "$hs_log"
wait_ready nginx "$port_nginx" "$work/nginx/error.log"

hs="http://127.0.0.1:$port_hs"
ng="http://127.0.0.1:$port_nginx"

# ---- Measuring ------------------------------------------------------------------------------------
results="$work/results.tsv"
errors="$work/errors.tsv"
: >"$results"
: >"$errors"

failed() {
  say "round $3 $1 $2: $4"
  record_failures "$1" "$2" 1
}

# Removes what a cell stored and lets the file system settle, so that no cell pays for the last
# one's write-back.
clean_up() {
  find "$work/hs-root" "$work/nginx/root" "$work/nginx/body" "$work/pipe" -mindepth 1 -delete
  sync -f "$work"
}

# The one file in FOLDER (httpserver may have stored a form's file under a free name) if it has SIZE
# bytes; fails otherwise.
stored_file() {
  local folder=$1 size=$2 files
  files=$(find "$folder" -type f)
  [ "$(wc -l <<<"$files")" = 1 ] && [ -n "$files" ] && [ "$(stat -c %s "$files")" = "$size" ] || return 1
  echo "$files"
}

# One upload by curl: TEST SERVER ROUND EXPECTED_STATUS FOLDER [CURL ARGUMENT...]. The figure is the
# file's bytes over curl's total time (for a form, its framing is not counted).
upload_cell() {
  local test=$1 server=$2 round=$3 expected=$4 folder=$5 output code seconds value
  shift 5
  output=$(curl -sS -o /dev/null --max-time 900 -w '%{http_code} %{time_total}' "$@" 2>&1) || true
  read -r code seconds <<<"$output"
  if [ "$code" != "$expected" ]; then
    failed "$test" "$server" "$round" "answered $output, not $expected"
  elif ! stored_file "$folder" "$upload_bytes" >/dev/null; then
    failed "$test" "$server" "$round" "stored no file of $upload_bytes bytes in $folder"
  else
    value=$(awk -v b="$upload_bytes" -v s="$seconds" 'BEGIN { print b / 1048576 / s }')
    record "$test" "$server" "$round" "$value"
    say "round $round $test $server: $value MiB/s ($seconds s)"
  fi
  clean_up
}

# The limit: the same bytes through a pipe between two processes into a file on the same disk.
pipe_cell() {
  local test=$1 round=$2 started ended value
  started=$(date +%s.%N)
  cat "$source_file" | cat >"$work/pipe/copy.bin"
  ended=$(date +%s.%N)
  value=$(awk -v b="$upload_bytes" -v a="$started" -v e="$ended" 'BEGIN { print b / 1048576 / (e - a) }')
  record "$test" "pipe copy (limit)" "$round" "$value"
  say "round $round $test pipe copy: $value MiB/s"
  clean_up
}

# Resident memory while RSS_UPLOAD_MIB streams in by PUT: TEST SERVER ROUND PID FOLDER URL
rss_cell() {
  local test=$1 server=$2 round=$3 pid=$4 folder=$5 url=$6 output before peak code
  output=$(python3 "$repo/bench/upload_rss.py" --pid "$pid" -- \
    curl -sS -o /dev/null --max-time 900 -w '%{http_code}' -T "$rss_source" "$url" 2>&1) || true
  read -r before peak code < <(sed -n \
    's/^rss_before_kib=\([0-9]*\) rss_peak_kib=\([0-9]*\) samples=[0-9]* client_status=[0-9-]* client_output=\([0-9]*\)$/\1 \2 \3/p' \
    <<<"$output") || true
  if [ -z "${code:-}" ] || [ "$code" != 201 ]; then
    failed "$test" "$server" "$round" "the upload failed: $output"
  elif ! stored_file "$folder" "$rss_bytes" >/dev/null; then
    failed "$test" "$server" "$round" "stored no file of $rss_bytes bytes in $folder"
  else
    record "$test" "$server" "$round" "$(awk -v a="$peak" -v b="$before" 'BEGIN { print (a - b) / 1024 }')"
    record "${test}_peak" "$server" "$round" "$(awk -v a="$peak" 'BEGIN { print a / 1024 }')"
    say "round $round $test $server: RSS $((before / 1024)) -> $((peak / 1024)) MiB at its peak"
  fi
  clean_up
}

# An unrecorded pass: the source in the page cache, both servers' first connection and thread made,
# and the stored bytes compared with the source once.
say "warming up and checking the stored bytes"
cat "$source_file" >/dev/null
check_stored() {
  local what=$1 folder=$2 file
  file=$(stored_file "$folder" "$upload_bytes") || die "$what stored no file of $upload_bytes bytes"
  cmp -s "$file" "$source_file" || die "$what stored other bytes than were sent"
  clean_up
}
curl -sS -o /dev/null --fail -T "$source_file" "$hs/warm.bin" || die "PUT to httpserver failed"
check_stored "httpserver's PUT" "$work/hs-root"
curl -sS -o /dev/null -F "file=@$source_file;filename=warm.bin" "$hs/" || die "form post to httpserver failed"
check_stored "httpserver's form post" "$work/hs-root"
curl -sS -o /dev/null --fail -T "$source_file" "$ng/warm.bin" || die "PUT to nginx failed"
check_stored "nginx's PUT" "$work/nginx/root"
: >"$hs_log"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$SECONDS
for round in $(seq 1 "$ROUNDS"); do
  say "---- round $round of $ROUNDS"
  upload_cell upload_put httpserver "$round" 201 "$work/hs-root" -T "$source_file" "$hs/put.bin"
  upload_cell upload_put nginx "$round" 201 "$work/nginx/root" -T "$source_file" "$ng/put.bin"
  pipe_cell upload_put "$round"
  upload_cell upload_put "httpserver multipart" "$round" 303 "$work/hs-root" \
    -F "file=@$source_file;filename=form.bin" "$hs/"
  rss_cell upload_rss httpserver "$round" "${pids[httpserver]}" "$work/hs-root" "$hs/rss.bin"
  rss_cell upload_rss nginx "$round" "${pids[nginx]}" "$work/nginx/root" "$ng/rss.bin"
  : >"$hs_log"
done
elapsed=$((SECONDS - started))
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- The table ------------------------------------------------------------------------------------
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
read -r fs_type fs_device < <(df -PT "$work" | awk 'NR == 2 { print $2, $1 }')
echo "## Uploads, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "- Machine: $(nproc) cores ($cpu), $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM, Linux $(uname -r); client on the same cores, loopback. Load average (1, 5, 15 min) $load_before before, $load_after after."
echo "- Disk: every server writes to $fs_type on $fs_device (the work folder); dirty_ratio $(cat /proc/sys/vm/dirty_ratio)%, dirty_background_ratio $(cat /proc/sys/vm/dirty_background_ratio)%."
echo "- Servers: $("$HTTPSERVER_BIN" --version 2>/dev/null | head -n 1) (headless, --upload, log on, written to a file); $("$NGINX" -v 2>&1 | sed 's/^nginx version: //') (2 workers, dav_methods PUT, client_max_body_size 0, client_body_temp_path on the same disk, access_log off)."
echo "- Client: $(curl --version | head -n 1 | awk '{ print $1, $2 }'), a ${UPLOAD_MIB} MiB file of random bytes in the page cache: curl -T (PUT) and curl -F file=@... (multipart form post); MiB/s is the file's size over curl's total time. The limit row: cat file | cat > out on the same disk."
echo "- Memory: VmRSS before and at the peak (sampled every 10 ms) while ${RSS_UPLOAD_MIB} MiB streams in by PUT; nginx's master and workers summed."
echo "- $ROUNDS rounds, interleaved; measured for ${elapsed} s. Spread is min-max over rounds; \"vs nginx\" is the ratio of medians; errors are failed cells."
echo
python3 "$repo/bench/summarize.py" "$results" --errors "$errors" --set uploads
