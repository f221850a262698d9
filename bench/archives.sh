#!/usr/bin/env bash
# Folder archives against the same bytes as single files, on this machine: httpserver (headless, log
# on) serves a folder of FILES files of FILE_MIB MiB each (random bytes, in the page cache); curl
# takes them over loopback on one kept-alive connection, and into /dev/null.
#
# Cells, per round, interleaved:
#   - single files: every file of the folder in one curl run (one connection, keep-alive);
#   - tar: the folder as ?download=tar;
#   - zip, first: the folder as ?download=zip right after its files were touched, so every CRC-32 is
#     read before the file goes out (the first download of a folder);
#   - zip: the same again, the CRC-32s remembered (every later download).
# The result is a Markdown table on standard output (medians, min-max spread, ratio to single files)
# and the budget judged on it (tar and zip >= 0.9x of single files); progress goes to standard error.
#
#   bench/archives.sh > archives.md
#   ROUNDS=1 FILE_MIB=1 bench/archives.sh     # a quick check that everything runs
#
# Settings (environment):
#   ROUNDS=5          rounds
#   FILES=100         files in the folder
#   FILE_MIB=10       size of each file (100 x 10 MiB: a folder of about 1 GiB)
#   HTTPSERVER_BIN    the server (default build/release/src/app/httpserver; built when missing,
#                     BUILD=1 rebuilds it first)
#   KEEP=0            1 keeps the work folder
#   TMPDIR=/tmp       where the work folder goes
#
# The server it starts is stopped when it ends, also on Ctrl+C. Needs curl and python3.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-5}
FILES=${FILES:-100}
FILE_MIB=${FILE_MIB:-10}
KEEP=${KEEP:-0}
BUILD=${BUILD:-0}
HTTPSERVER_BIN=${HTTPSERVER_BIN:-$default_httpserver}

need_tools curl python3
need_whole_numbers ROUNDS FILES FILE_MIB
ready_httpserver

# ---- Work folder and the server -------------------------------------------------------------------
# KEEP=1 keeps it without the served folder, which is large and tells nothing about the run.
kept_without=(home/www)
make_work_folder
port=$(free_ports 1)
mkdir -p "$work/home/www/folder"
say "work folder $work; writing $FILES files of $FILE_MIB MiB"
for ((i = 0; i < FILES; i++)); do
  head -c $((FILE_MIB * 1024 * 1024)) /dev/urandom >"$work/home/www/folder/$(printf "file-%03d.bin" "$i")"
done
cat >"$work/home/IP_A.INI" <<EOF
[SERVER]
WEBROOT=www
HOST=127.0.0.1
PORT=$port
ARCHIVES=1
EOF
start httpserver "$work/httpserver.log" "$HTTPSERVER_BIN" --headless --home "$work/home"
wait_ready httpserver "$port" "$work/httpserver.log"

base="http://127.0.0.1:$port/folder"
urls=()
for ((i = 0; i < FILES; i++)); do urls+=("$base/$(printf "file-%03d.bin" "$i")"); done

# Microseconds taken and bytes received by one curl run (its outputs among the arguments).
measure() {
  local start end bytes
  start=$(date +%s%N)
  bytes=$(curl -sS --fail --noproxy '*' -w '%{size_download}\n' "$@" | awk '{ s += $1 } END { print s }')
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $bytes"
}
# One output per file, so that every body goes to /dev/null and only the sizes to standard output.
outputs=()
for ((i = 0; i < FILES; i++)); do outputs+=(-o /dev/null); done

results="$work/results.txt"
: >"$results"
# Warm the page cache and the CRC-32s once before the rounds.
measure "${outputs[@]}" "${urls[@]}" >/dev/null
measure -o /dev/null "$base/?download=zip" >/dev/null
for ((round = 1; round <= ROUNDS; round++)); do
  say "round $round of $ROUNDS"
  echo "single $(measure "${outputs[@]}" "${urls[@]}")" >>"$results"
  echo "tar $(measure -o /dev/null "$base/?download=tar")" >>"$results"
  # A new modification time is a new version of every file: its CRC-32 is read again.
  touch "$work/home/www/folder"/*.bin
  echo "zip-first $(measure -o /dev/null "$base/?download=zip")" >>"$results"
  echo "zip $(measure -o /dev/null "$base/?download=zip")" >>"$results"
done

python3 - "$results" "$FILES" "$FILE_MIB" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, micros, size = line.split()
    rows.setdefault(name, []).append(int(size) / (1 << 20) / (int(micros) / 1e6))
files, mib = sys.argv[2], sys.argv[3]
labels = {
    "single": f"{files} single files, one connection",
    "tar": "tar of the folder",
    "zip-first": "zip, first download (CRC-32s read)",
    "zip": "zip, CRC-32s remembered",
}
single = statistics.median(rows["single"])
print(f"Folder of {files} files x {mib} MiB, loopback, curl into /dev/null, {len(rows['single'])} rounds.")
print()
print("| Download | MiB/s (median) | min-max | vs single files |")
print("|---|---|---|---|")
for key in ["single", "tar", "zip-first", "zip"]:
    values = rows[key]
    median = statistics.median(values)
    print(f"| {labels[key]} | {median:.0f} | {min(values):.0f}-{max(values):.0f} | {median / single:.2f}x |")
print()
verdict = lambda key: "met" if statistics.median(rows[key]) >= 0.9 * single else "missed"
print(f"Budget tar >= 0.9x single files: {verdict('tar')}; zip (CRC-32s remembered) >= 0.9x: {verdict('zip')}.")
PY
