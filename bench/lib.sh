# shellcheck shell=bash
# What the benchmark scripts that start servers share (compare.sh, compression.sh, uploads.sh,
# archives.sh, webdav.sh): progress lines, the checks of tools and settings, the Release build of
# the server under test, the work folder, the servers in the background and their end, free
# loopback ports and the raw result lines. Each script sources it right after `set -euo pipefail`:
#
#   source "$(dirname "$0")/lib.sh"
#
# It moves to the repository's top folder and sets `repo` to it. Progress lines and the work folder
# are named after the script ("webdav [  12 s]: ...", $TMPDIR/httpserver-webdav.XXXXXX). The script
# keeps its own settings; these pieces read KEEP and BUILD from it, and HTTPSERVER_BIN in
# ready_httpserver.

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
repo=$(pwd)
bench_name=$(basename "$0" .sh)
# As scripts/run builds it.
default_httpserver="$repo/build/release/src/app/httpserver"

# ---- Progress and checks --------------------------------------------------------------------------
say() { echo "$bench_name [$(printf "%4d" "$SECONDS") s]: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# Fails unless every TOOL can be run.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/setup installs it)"
  done
}

# Fails unless every setting NAME holds a positive whole number.
need_whole_numbers() {
  local setting
  for setting in "$@"; do
    [[ ${!setting} =~ ^[1-9][0-9]*$ ]] || die "$setting must be a positive whole number"
  done
}

# ---- The programs under test ----------------------------------------------------------------------
# True when BIN is its DEFAULT path and wants building: BUILD=1 asks for it, or it is not built yet.
# Another path is the caller's own binary and is never built.
wants_build() { [ "$1" = "$2" ] && { [ "${BUILD:-0}" = 1 ] || [ ! -x "$1" ]; }; }

# Builds TARGET... into build/release with the configuration of scripts/run (Release, no tests, no
# sanitizer); arguments that start with -D are further cmake options. Its output goes to standard
# error, so that standard output stays the table.
build_release() {
  local argument
  local -a options=() targets=()
  for argument in "$@"; do
    case $argument in
      -D*) options+=("$argument") ;;
      *) targets+=("$argument") ;;
    esac
  done
  say "building ${targets[*]} (Release) in build/release"
  cmake -S "$repo" -B "$repo/build/release" -DCMAKE_BUILD_TYPE=Release -DHTTPSERVER_BUILD_TESTS=OFF \
    -DHTTPSERVER_SANITIZE= "${options[@]}" >&2
  cmake --build "$repo/build/release" -j "$(nproc)" --target "${targets[@]}" >&2
}

# HTTPSERVER_BIN, built first when wants_build says so; fails when there is none.
ready_httpserver() {
  if wants_build "$HTTPSERVER_BIN" "$default_httpserver"; then
    build_release httpserver
  fi
  [ -x "$HTTPSERVER_BIN" ] || die "no httpserver at $HTTPSERVER_BIN"
}

# ---- Work folder, processes and their end -------------------------------------------------------
work=""
# The servers running in the background: name -> process id.
declare -A pids=()
# Paths below the work folder that KEEP=1 still removes: large inputs and outputs that tell
# nothing about how the run went.
kept_without=()
# Seconds between two looks at a server that is starting or stopping, and the time a server has
# to end after TERM before it is killed.
poll_seconds=0.1
stop_seconds=15

# Makes the work folder and sees that, however the script ends (also on Ctrl+C), every server is
# stopped and the folder removed, or kept with KEEP=1.
make_work_folder() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/httpserver-$bench_name.XXXXXX")
  trap finish EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

finish() {
  local status=$? path
  trap - EXIT INT TERM
  stop_all
  if [ "$KEEP" = 1 ]; then
    for path in "${kept_without[@]}"; do rm -rf "${work:?}/$path"; done
    say "work folder kept: $work"
  else
    rm -rf "$work"
  fi
  exit $status
}

# Starts a server in the background: NAME LOGFILE COMMAND...
start() {
  local name=$1 log=$2
  shift 2
  "$@" </dev/null >>"$log" 2>&1 &
  pids[$name]=$!
}

# Waits until NAME accepts connections on PORT, or fails with the end of its log.
wait_ready() {
  local name=$1 port=$2 log=$3 deadline=$((SECONDS + 20))
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    if ! kill -0 "${pids[$name]}" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      tail -n 20 "$log" >&2 || true
      die "$name did not start listening on port $port"
    fi
    sleep "$poll_seconds"
  done
}

# Waits for NAME, already sent TERM, to end until DEADLINE (in SECONDS); then kills it.
reap() {
  local name=$1 deadline=$2 pid=${pids[$1]}
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt "$deadline" ]; do sleep "$poll_seconds"; done
  if kill -0 "$pid" 2>/dev/null; then
    say "$name ($pid) did not stop within $stop_seconds s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  unset "pids[$name]"
}

# Stops the server NAME: TERM, then KILL if it has not ended in stop_seconds.
stop_one() {
  kill -TERM "${pids[$1]}" 2>/dev/null || true
  reap "$1" $((SECONDS + stop_seconds))
}

# Stops every server: TERM to all at once, then one deadline for all of them.
stop_all() {
  local name deadline=$((SECONDS + stop_seconds))
  for name in "${!pids[@]}"; do kill -TERM "${pids[$name]}" 2>/dev/null || true; done
  for name in "${!pids[@]}"; do reap "$name" "$deadline"; done
}

# Prints COUNT free loopback ports, all different (every socket is held until all are chosen).
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
sockets = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))
EOF
}

# ---- Raw results ----------------------------------------------------------------------------------
# Lines of the files the script names in `results` and `errors`: TEST SERVER ROUND VALUE, and
# TEST SERVER FAILURES (failed requests or cells, summed over the rounds by the tables).
record() { printf '%s\t%s\t%s\t%s\n' "$@" >>"${results:?}"; }
record_failures() { printf '%s\t%s\t%s\n' "$@" >>"${errors:?}"; }
