#!/usr/bin/env bash
# Compressed answers side by side on this machine: a 100 KB JavaScript file over keep-alive with 16
# connections (wrk), httpserver (headless, log on and written to a file, content coding on by
# default) against nginx (Debian package; 2 workers, gzip on at level 1 for JavaScript, no access
# log). Rows: Accept-Encoding gzip on both; br and zstd on httpserver alone (nginx has neither
# without extra modules); no Accept-Encoding on both, for scale. Every cell first checks with curl
# that the answer comes in the coding asked for and decodes to the file.
# Cells run interleaved (each server of a row, then the next row; all rows, then the next round).
# The result is a Markdown table on standard output (medians, min-max spread, ratio to nginx's gzip)
# and the goal judged on it; progress goes to standard error.
#
#   bench/compression.sh > compression.md
#   ROUNDS=1 DURATION=1 bench/compression.sh      # a quick check that everything runs
#
# Settings (environment):
#   ROUNDS=5             rounds
#   DURATION=3           seconds per wrk cell
#   HTTPSERVER_BIN       the server (default build/release/src/app/httpserver; built when missing,
#                        BUILD=1 rebuilds it first)
#   NGINX=nginx          the nginx executable
#   KEEP=0               1 keeps the work folder (configurations, server logs, raw results)
#
# Every process it starts is stopped when it ends, also on Ctrl+C. Needs wrk, nginx, curl and python3.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-3}
KEEP=${KEEP:-0}
BUILD=${BUILD:-0}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
HTTPSERVER_BIN=${HTTPSERVER_BIN:-$default_httpserver}

need_tools wrk curl python3 "$NGINX"
need_whole_numbers ROUNDS DURATION
ready_httpserver

# ---- Work folder and ports ---------------------------------------------------------------------
make_work_folder
read -r port_hs port_nginx < <(free_ports 2)

# ---- The file, the configurations, the servers -----------------------------------------------------
umask 022
chmod 755 "$work"  # nginx workers run as nobody when the script runs as root
mkdir -p "$work/root" "$work/home" "$work/nginx"
# 100 KB of script-like text: it compresses about as real JavaScript does (to a quarter or so).
python3 - "$work/root/app.js" <<'EOF'
import random, sys
random.seed(7)
words = ["function", "return", "const", "let", "this", "value", "element", "index", "length", "document",
         "addEventListener", "querySelector", "undefined", "null", "true", "false", "async", "await"]
lines = []
size = 0
while size < 100 * 1024:
    line = "  %s %s_%d = %s(%d, '%s');\n" % (random.choice(words), random.choice(words), random.randrange(5000),
                                         random.choice(words), random.randrange(100000), random.choice(words))
    lines.append(line)
    size += len(line)
open(sys.argv[1], "w").write("".join(lines)[: 100 * 1024])
EOF
file_bytes=$(stat -c %s "$work/root/app.js")

cat >"$work/home/IP_A.INI" <<EOF
[SERVER]
WEBROOT=../root
HOST=127.0.0.1
PORT=$port_hs
EOF

nginx_user=""
[ "$(id -u)" -eq 0 ] && nginx_user="user nobody $(id -gn nobody);"
cat >"$work/nginx/nginx.conf" <<EOF
$nginx_user
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  types { application/javascript js; }
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  gzip on;
  gzip_comp_level 1;
  gzip_types application/javascript;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port_nginx;
    root $work/root;
  }
}
EOF

hs_log="$work/httpserver.log"
say "starting the servers"
start httpserver "$hs_log" "$HTTPSERVER_BIN" --headless --home "$work/home"
start nginx "$work/nginx/stderr.log" "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  -e "$work/nginx/error.log" -g 'daemon off;'
wait_ready httpserver "$port_hs" "$hs_log"
wait_ready nginx "$port_nginx" "$work/nginx/error.log"

declare -A urls=([httpserver]="http://127.0.0.1:$port_hs/app.js" [nginx]="http://127.0.0.1:$port_nginx/app.js")

# ---- Measuring ------------------------------------------------------------------------------------
results="$work/results.tsv"
errors="$work/errors.tsv"
: >"$results"
: >"$errors"

# Checks that SERVER answers CODING (or no coding for "identity") with a body that decodes to the
# file; prints the coded size.
check_answer() {
  local server=$1 coding=$2 headers encoding
  headers=$(curl -sS --noproxy '*' -H "Accept-Encoding: $coding" -D - -o "$work/coded" "${urls[$server]}")
  encoding=$(awk 'tolower($1) == "content-encoding:" { gsub(/\r/, "", $2); print $2 }' <<<"$headers")
  [ "$coding" = identity ] && coding=""
  [ "$encoding" = "$coding" ] || die "$server answered Content-Encoding '$encoding' to '$coding'"
  curl -sS --noproxy '*' --compressed -H "Accept-Encoding: ${coding:-identity}" -o "$work/decoded" "${urls[$server]}"
  cmp -s "$work/decoded" "$work/root/app.js" || die "$server: the ${coding:-identity} body does not decode to the file"
  stat -c %s "$work/coded"
}

sizes="$work/sizes.tsv"
: >"$sizes"
for row in "gzip httpserver" "gzip nginx" "br httpserver" "zstd httpserver" "identity httpserver" "identity nginx"; do
  read -r coding server <<<"$row"
  printf '%s\t%s\t%s\n' "$coding" "$server" "$(check_answer "$server" "$coding")" >>"$sizes"
done

wrk_cell() {
  local coding=$1 server=$2 round=$3 output rps failed
  output=$(wrk -t2 -c16 -d"${DURATION}s" --timeout 10s -H "Accept-Encoding: $coding" "${urls[$server]}" 2>&1) || true
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$output")
  failed=$(awk '/Socket errors:/ { gsub(/,/, ""); s += $4 + $6 + $8 + $10 } /Non-2xx or 3xx responses:/ { s += $5 }
    END { print s + 0 }' <<<"$output")
  if [ -z "$rps" ]; then
    say "round $round $coding $server: wrk gave no figure:"
    echo "$output" >&2
    failed=1
  else
    record "$coding" "$server" "$round" "$rps"
  fi
  record_failures "$coding" "$server" "$failed"
  say "round $round $coding $server: ${rps:-none} requests/s${failed:+ (errors $failed)}"
}

for ((round = 1; round <= ROUNDS; round++)); do
  for row in "gzip httpserver" "gzip nginx" "br httpserver" "zstd httpserver" "identity httpserver" "identity nginx"; do
    read -r coding server <<<"$row"
    wrk_cell "$coding" "$server" "$round"
  done
done

# ---- The table ------------------------------------------------------------------------------------
python3 - "$results" "$errors" "$sizes" <<'EOF'
import statistics, sys
results, errors = sys.argv[1], sys.argv[2]
sizes = {}
for line in open(sys.argv[3]):
    coding, server, size = line.split("\t")
    sizes[(coding, server)] = int(size)
figures = {}
for line in open(results):
    coding, server, _, rps = line.split("\t")
    figures.setdefault((coding, server), []).append(float(rps))
failures = {}
for line in open(errors):
    coding, server, count = line.split("\t")
    failures[(coding, server)] = failures.get((coding, server), 0) + int(count)
median = lambda key: statistics.median(figures[key]) if key in figures else None
reference = median(("gzip", "nginx"))
print("| Accept-Encoding | server | body bytes | requests/s (median) | min-max | vs nginx gzip | errors |")
print("|---|---|---:|---:|---|---:|---:|")
for coding in ("gzip", "br", "zstd", "identity"):
    for server in ("httpserver", "nginx"):
        key = (coding, server)
        if key not in figures:
            continue
        values = figures[key]
        ratio = "%.2fx" % (median(key) / reference) if reference else "-"
        print("| %s | %s | %d | %.0f | %.0f-%.0f | %s | %d |" % (coding, server, sizes.get(key, 0), median(key),
                                                               min(values), max(values), ratio, failures.get(key, 0)))
ours = median(("gzip", "httpserver"))
if ours and reference:
    verdict = "met" if ours >= reference else "missed"
    print("\nGoal: gzip at >= 1.0x nginx's gzip (level 1): %.2fx, %s." % (ours / reference, verdict))
EOF
