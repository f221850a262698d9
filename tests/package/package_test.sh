#!/usr/bin/env bash
# The Debian package, end to end: builds it with scripts/package, checks its control fields and
# contents with dpkg-deb, runs lintian (no error allowed), unpacks it into a scratch root (dpkg-deb -x:
# no container, no maintainer scripts), checks the service unit with systemd-analyze verify, and starts
# the installed binary headless with HOME and XDG_CONFIG_HOME in a temporary folder: the first start
# makes the configuration and serves ~/Public, a second start reuses it.
#
# The first start listens where the made IP_A.INI says, on every address at port 8080: so the starts
# run in a network namespace of their own (unshare), where that port is free and only loopback exists.
#
# Usage: tests/package/package_test.sh [DEB]   (without DEB, scripts/package builds it)
set -euo pipefail
cd "$(dirname "$0")/../.."

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

if [ $# -ge 1 ]; then
  deb=$1
else
  step "scripts/package"
  deb=$(scripts/package | tail -n 1)
fi
[ -f "$deb" ] || fail "no package at $deb"
echo "package: $deb"

scratch=$(mktemp -d)
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT

step "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(httpserver VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(field Package)" = httpserver ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), project $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = httpd ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[[ $(field Maintainer) =~ \<.+@.+\> ]] || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[[ ${description%%$'\n'*} == *"file server"* ]] || fail "Description: $description"
depends=$(field Depends)
echo "Depends: $depends"
# libssl3 by hand (loaded with dlopen), the rest from dpkg-shlibdeps.
for dependency in libssl3 adduser 'libc6 (>=' 'libstdc++6 (>=' 'libcrypt1 (>=' 'libqt6widgets6 (>=' \
  'zlib1g (>=' 'libbrotli1 (>=' 'libzstd1 (>='; do
  grep -qF "$dependency" <<<"$depends" || fail "Depends lacks $dependency"
done
grep -q 'adduser --system' <<<"$(dpkg-deb -I "$deb" postinst)" || fail "postinst does not make the service user"

step "contents"
contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
expect_file() {  # MODE PATH
  grep -qxF -- "$1 root/root ./$2" <<<"$contents" || fail "missing $1 $2"
}
expect_file -rwxr-xr-x usr/bin/httpserver
expect_file -rw-r--r-- usr/share/applications/httpserver.desktop
expect_file -rw-r--r-- usr/share/icons/hicolor/scalable/apps/httpserver.svg
expect_file -rw-r--r-- usr/share/man/man1/httpserver.1.gz
expect_file -rw-r--r-- usr/share/doc/httpserver/copyright
expect_file -rw-r--r-- usr/share/doc/httpserver/changelog.gz
expect_file -rw-r--r-- usr/lib/systemd/system/httpserver-headless@.service
expect_file -rw-r--r-- usr/share/httpserver/sample/IP_A.INI
expect_file -rw-r--r-- usr/share/httpserver/sample/secrets.ini.example
expect_file -rw-r--r-- usr/share/httpserver/sample/www/index.html
if grep -E 'sample/(certs|secrets\.ini$)|\.key$' <<<"$contents"; then fail "the package holds keys or secrets"; fi
if grep -v '^d' <<<"$contents" | grep -vE '^-(rw-r--r--|rwxr-xr-x) root/root \./'; then
  fail "files with other modes or owners"
fi

step "lintian"
lintian_output=$(lintian --fail-on error --display-info "$deb" 2>&1) || {
  echo "$lintian_output"
  fail "lintian reports errors"
}
echo "${lintian_output:-no tags}"

step "unpack into a scratch root"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
copyright=$root/usr/share/doc/httpserver/copyright
grep -qx 'License: Apache-2.0' "$copyright" || fail "the copyright file does not name Apache-2.0"
grep -qF '/usr/share/common-licenses/Apache-2.0' "$copyright" || fail "the copyright file does not point at the licence text"
unit=$root/usr/lib/systemd/system/httpserver-headless@.service
grep -qx 'ExecStart=/usr/bin/httpserver --headless --home /etc/httpserver/%I $HTTPSERVER_OPTIONS' "$unit" ||
  fail "ExecStart of the unit"
for setting in ProtectSystem=strict ProtectHome=read-only NoNewPrivileges=yes User=httpserver \
  CapabilityBoundingSet=CAP_NET_BIND_SERVICE AmbientCapabilities=; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
grep -q -- '--make-cert' <<<"$(LC_ALL=C MANWIDTH=80 man -l "$root/usr/share/man/man1/httpserver.1.gz")" || fail "the man page lacks --make-cert"
MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/httpserver.1.gz" 2>&1 >/dev/null | (! grep .) ||
  fail "man reports problems in the page"

step "systemd-analyze verify"
# The unit is checked inside the scratch root (its ExecStart binary, its man page); the root gets the
# system's standard targets, which the unit's default dependencies name.
for target in /usr/lib/systemd/system/*.target; do
  [ -e "$root/usr/lib/systemd/system/$(basename "$target")" ] || cp -a "$target" "$root/usr/lib/systemd/system/"
done
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" httpserver-headless@site.service ||
  fail "systemd-analyze verify"
echo "ok"

step "installed binary"
bin=$root/usr/bin/httpserver
"$bin" --version | tee "$scratch/version"
grep -qx "httpserver $version" "$scratch/version" || fail "--version: the program's version"
grep -q '^OpenSSL: OpenSSL 3' "$scratch/version" || fail "--version: the OpenSSL version"
grep -q -- '--make-cert' <<<"$("$bin" --help)" || fail "--help lacks --make-cert"

step "first start and second start, headless"
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config
mkdir -p "$HOME"
cat >"$scratch/starts.sh" <<'EOF'
#!/usr/bin/env bash
# Runs inside the private network namespace: two starts of the installed binary on the made
# configuration (every address, port 8080), each fetched with curl and stopped with SIGTERM.
set -euo pipefail
bin=$1 log=$2
ip link set lo up
server_pid=
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true' EXIT
start() {  # LOGFILE: starts the server and waits for its listening line
  # The end of standard input does not stop the server.
  "$bin" --headless </dev/null >"$1" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q '^Listening for HTTP connections on ' "$1" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$1" >&2
  return 1
}
stop() {
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  [ "$status" = 0 ] || { echo "the server ended with status $status" >&2; return 1; }
}
[ ! -e "$HOME/Public" ]
start "$log.1"
# The first start made ~/Public; a file put there now is served.
echo "hello from the first start" >"$HOME/Public/hello.txt"
curl -s --max-time 20 http://127.0.0.1:8080/hello.txt >"$log.body1"
stop
mkdir -p "$HOME/Public/docs"
echo "second" >"$HOME/Public/docs/index.html"
start "$log.2"
curl -s --max-time 20 http://127.0.0.1:8080/docs/ >"$log.body2"
stop
EOF
chmod 755 "$scratch/starts.sh"
if unshare --user --map-root-user --net true 2>/dev/null; then
  timeout 120 unshare --user --map-root-user --net "$scratch/starts.sh" "$bin" "$scratch/log" || fail "the starts"
elif unshare --net true 2>/dev/null; then
  timeout 120 unshare --net "$scratch/starts.sh" "$bin" "$scratch/log" || fail "the starts"
else
  fail "no network namespace can be made here (unshare), so port 8080 of the first start is not isolated"
fi

config=$XDG_CONFIG_HOME/httpserver
echo "-- first start:"; cat "$scratch/log.1"
grep -qx "Made the configuration folder $config." "$scratch/log.1" || fail "first start: folder line"
grep -qx "Made $config/IP_A.INI: web root $HOME/Public, PORT 8080, SSLPORT 8443." "$scratch/log.1" ||
  fail "first start: IP_A.INI line"
grep -qx "Made the web root folder $HOME/Public." "$scratch/log.1" || fail "first start: web root line"
grep -qx "Made $config/secrets.ini (readable by you alone, no credentials)." "$scratch/log.1" ||
  fail "first start: secrets.ini line"
grep -qx 'Listening for HTTP connections on :8080.' "$scratch/log.1" || fail "first start: listening line"
[ "$(cat "$scratch/log.body1")" = "hello from the first start" ] || fail "first start did not serve ~/Public"
[ "$(stat -c %a "$config")" = 700 ] || fail "mode of $config"
[ "$(stat -c %a "$config/secrets.ini")" = 600 ] || fail "mode of secrets.ini"
grep -qx 'PORT=8080' "$config/IP_A.INI" && grep -qx 'SSLPORT=8443' "$config/IP_A.INI" || fail "ports in IP_A.INI"

echo "-- second start:"; cat "$scratch/log.2"
if grep -q '^Made ' "$scratch/log.2"; then fail "the second start made something"; fi
grep -qx "Home folder: $config (IP_A.INI and secrets.ini)." "$scratch/log.2" || fail "second start: home line"
grep -qx 'Listening for HTTP connections on :8080.' "$scratch/log.2" || fail "second start: listening line"
[ "$(cat "$scratch/log.body2")" = "second" ] || fail "second start did not serve ~/Public"

step "package test passed"
