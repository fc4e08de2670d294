#!/usr/bin/env bash
# The Debian package as an installer meets it: built from its own release tree, inspected with
# dpkg-deb and lintian, installed on this machine with dpkg, paired as the service user against
# the development stack, run headless under the unit's limits, removed and purged.
#
#   bash tests/package/deb_test.sh SOURCE_DIR DEVSTACK WORK_DIR [DEB]
#
# With DEB given, that package is tested instead of a fresh build. Needs root; exits 77 (skip)
# without it, and when a quorvia-connect package or user is already on this machine, which the
# test must not touch. Everything it installs or creates goes again on every way out.
set -uo pipefail

src=$(cd "$1" && pwd)
devstack=$2
work=$3
deb=${4:-}

pkg=quorvia-connect
user=quorvia-connect
state=/var/lib/quorvia-connect
unit=/usr/lib/systemd/system/quorvia-connect.service
netns=qvpkg$$

skip() {
  echo "SKIP: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "needs root: dpkg, a system user and network namespaces"
if dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -qv "not-installed"; then
  skip "a $pkg package is on this machine; the test leaves it alone"
fi
getent passwd "$user" >/dev/null && skip "user $user exists on this machine; the test leaves it alone"

passed=0
failed=0
pass() {
  echo "ok    $1"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL  $1"
  shift
  for line in "$@"; do echo "      $line"; done
  failed=$((failed + 1))
}
# check NAME COMMAND...: passes when the command succeeds; its output is shown on failure.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then pass "$name"; else fail "$name" "$out"; fi
}

stack_pid=""
headless_pid=""
cleanup() {
  [[ -n $headless_pid ]] && kill -KILL "$headless_pid" 2>/dev/null
  [[ -n $stack_pid ]] && kill -TERM "$stack_pid" 2>/dev/null && wait "$stack_pid" 2>/dev/null
  ip netns del "$netns" 2>/dev/null
  ip netns del "${netns}d" 2>/dev/null
  if dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -qv "not-installed"; then
    dpkg --purge "$pkg" >/dev/null 2>&1
  fi
  getent passwd "$user" >/dev/null && userdel "$user" 2>/dev/null
  getent group "$user" >/dev/null && groupdel "$user" 2>/dev/null
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

rm -rf "$work"
mkdir -p "$work"
bash "$src/scripts/apt-ensure.sh" dpkg-dev file lintian systemd adduser iproute2 util-linux \
  xvfb xauth >/dev/null

# --- the package ------------------------------------------------------------------------------
if [[ -z $deb ]]; then
  echo "building the package (log: $work/build.log)"
  if ! deb=$(bash "$src/scripts/package.sh" "$work/tree" 2>"$work/build.log" | tail -n 1) ||
    [[ ! -f $deb ]]; then
    tail -n 30 "$work/build.log"
    fail "package builds" "scripts/package.sh failed"
    echo "$passed passed, $failed failed"
    exit 1
  fi
fi
pass "package builds: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

version=$(sed -n '1s/^quorvia-connect (\([^)]*\)).*/\1/p' "$src/packaging/linux/changelog")
field() { dpkg-deb -f "$deb" "$1"; }

# Control fields: the fixed ones exactly.
bad=()
while read -r name want; do
  got=$(field "$name")
  [[ $got == "$want" ]] || bad+=("$name: '$got', want '$want'")
done <<EOF
Package $pkg
Version $version
Architecture $(dpkg --print-architecture)
Section net
Priority optional
EOF
[[ $(field Maintainer) == *"<"*@*">" ]] || bad+=("Maintainer without an address: '$(field Maintainer)'")
[[ $(field Description | wc -l) -ge 3 ]] || bad+=("Description has no extended text")
if ((${#bad[@]})); then fail "control fields" "${bad[@]}"; else pass "control fields"; fi

# Depends: every library the two programs link comes from a package named there, and nothing
# is named that no linked library or maintainer script needs.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
mkdir -p "$work/extract"
dpkg-deb -x "$deb" "$work/extract"
needed=()
for program in "$work/extract/usr/bin/quorvia-connect" "$work/extract/usr/bin/quorvia"; do
  while read -r lib; do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && $NF ~ /^\// {print $NF; exit}')
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [[ -z $owner ]] && owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
    needed+=("${owner:-unknown($lib)}")
  done < <(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}')
done
bad=()
for p in $(printf '%s\n' "${needed[@]}" | sort -u); do
  grep -qx "$p" <<<"$depends" || bad+=("linked library from $p, not in Depends")
done
for p in $depends; do
  [[ $p == adduser ]] && continue
  printf '%s\n' "${needed[@]}" | grep -qx "$p" || bad+=("Depends names $p, which nothing links")
done
grep -qx adduser <<<"$depends" || bad+=("adduser (postinst) missing from Depends")
if ((${#bad[@]})); then
  fail "Depends from the linked libraries" "${bad[@]}" "Depends: $(field Depends)"
else
  pass "Depends from the linked libraries: $(field Depends)"
fi

# Contents: exactly these files, with these modes, owned by root, programs stripped.
want_files=$(
  cat <<EOF
-rwxr-xr-x ./usr/bin/quorvia
-rwxr-xr-x ./usr/bin/quorvia-connect
-rw-r--r-- ./usr/lib/systemd/system/quorvia-connect.service
-rw-r--r-- ./usr/share/applications/quorvia.desktop
-rw-r--r-- ./usr/share/doc/quorvia-connect/README.md
-rw-r--r-- ./usr/share/doc/quorvia-connect/changelog.gz
-rw-r--r-- ./usr/share/doc/quorvia-connect/copyright
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/quorvia.svg
EOF
)
got_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort)
check "contents" diff <(sort <<<"$want_files") <(echo "$got_files")
check "contents owned by root" test -z "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"
check "programs stripped" bash -c "file -b '$work/extract/usr/bin/quorvia-connect' '$work/extract/usr/bin/quorvia' | grep -v ', stripped' | grep . && exit 1 || exit 0"
check "README and unit shipped as in the tree" bash -c "cmp '$src/README.md' '$work/extract/usr/share/doc/quorvia-connect/README.md' && cmp '$src/packaging/linux/quorvia-connect.service' '$work/extract$unit'"
check "maintainer scripts postinst, prerm, postrm, executable" \
  test "$(dpkg-deb -I "$deb" | grep -cE '^ +[0-9]+ bytes, +[0-9]+ lines +\* +(postinst|prerm|postrm) ')" = 3

# lintian: no error, and no warning beyond the ones README.md names with their reason.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1
allowed_warnings='^W: quorvia-connect: no-manual-page \[usr/bin/quorvia(-connect)?\]$'
errors=$(grep '^E:' "$work/lintian.txt")
warnings=$(grep '^W:' "$work/lintian.txt" | grep -Ev "$allowed_warnings")
if [[ -n $errors || -n $warnings ]]; then
  fail "lintian: no errors, only the known warnings" "$(cat "$work/lintian.txt")"
else
  pass "lintian: no errors, only the known warnings ($(grep -c '^W:' "$work/lintian.txt") warnings)"
fi

# --- the unit ---------------------------------------------------------------------------------
unit_file=$work/extract$unit
# The directives the service relies on, with their exact values (the last one of a key counts).
bad=()
while IFS='|' read -r key want; do
  got=$(sed -n "s/^$key=//p" "$unit_file" | tail -n 1)
  [[ $got == "$want" ]] || bad+=("$key='$got', want '$want'")
done <<EOF
ExecStart|/usr/bin/quorvia-connect -headless -data $state
User|$user
StateDirectory|quorvia-connect
StateDirectoryMode|0700
Restart|on-failure
RestartSec|10s
LimitNOFILE|4096
NoNewPrivileges|yes
ProtectSystem|strict
ProtectHome|yes
PrivateTmp|yes
CapabilityBoundingSet|
AmbientCapabilities|
RestrictAddressFamilies|AF_INET AF_INET6 AF_NETLINK AF_UNIX
WantedBy|multi-user.target
EOF
if ((${#bad[@]})); then fail "unit directives" "${bad[@]}"; else pass "unit directives"; fi

# --- installed on this machine ----------------------------------------------------------------
if ! out=$(dpkg --install "$deb" 2>&1); then
  fail "dpkg --install" "$out"
  echo "$passed passed, $failed failed"
  exit 1
fi
if grep -qiE 'warning|error' <<<"$out"; then fail "dpkg --install without warnings" "$out"; else
  pass "dpkg --install without warnings"
fi

# systemd-analyze checks the installed unit with its program and user present; no systemd has
# to run for that. Any message counts as a failure, not only the exit status.
out=$(systemd-analyze verify "$unit" 2>&1)
status=$?
if ((status != 0)) || [[ -n $out ]]; then fail "systemd-analyze verify" "status $status" "$out"; else
  pass "systemd-analyze verify"
fi
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
if [[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN {exit !(e <= 2.0)}'; then
  pass "systemd-analyze security: exposure $exposure (at most 2.0)"
else
  fail "systemd-analyze security: exposure at most 2.0" "exposure '$exposure'" \
    "$(systemd-analyze security --offline=true "$unit" 2>&1 | grep -E '✗' | head -n 20)"
fi

entry=$(getent passwd "$user")
uid=$(cut -d: -f3 <<<"$entry")
bad=()
[[ -n $entry ]] || bad+=("no user $user")
[[ -n $uid ]] && ((uid < 1000)) || bad+=("uid '$uid' is not a system uid")
[[ $(cut -d: -f7 <<<"$entry") == */nologin || $(cut -d: -f7 <<<"$entry") == */false ]] ||
  bad+=("login shell '$(cut -d: -f7 <<<"$entry")'")
[[ $(stat -c '%U:%G %a' "$state" 2>&1) == "$user:$user 700" ]] ||
  bad+=("$state: $(stat -c '%U:%G %a' "$state" 2>&1), want $user:$user 700")
if ((${#bad[@]})); then fail "system user and private state directory" "${bad[@]}"; else
  pass "system user and private state directory"
fi
# Installing neither enables nor starts the service.
check "service not enabled" test -z "$(find /etc/systemd/system -name 'quorvia-connect.service' 2>/dev/null)"
# The menu entry's program starts the connector beside it: the app's own start-up check, on a
# virtual display.
out=$(timeout 60 xvfb-run -a "$(sed -n 's/^Exec=//p' /usr/share/applications/quorvia.desktop)" \
  --smoke-test 2>&1)
status=$?
if ((status == 0)) && grep -qx "Tavrel native WebKit startup and default-deny UI OK." <<<"$out"; then
  pass "installed app starts the installed connector (quorvia --smoke-test)"
else
  fail "installed app starts the installed connector (quorvia --smoke-test)" "status $status" "$out"
fi

# --- the service user against the development stack -------------------------------------------
# A namespace of the test's own: loopback for the stack, and eth0 192.168.77.2/24 towards a
# device namespace at 192.168.77.3, the site network of the capability check.
ip netns add "$netns"
ip netns add "${netns}d"
ip link add "qv$$a" type veth peer name "qv$$b"
ip link set "qv$$a" netns "$netns"
ip link set "qv$$b" netns "${netns}d"
ip -n "$netns" link set "qv$$a" name eth0
ip -n "$netns" addr add 192.168.77.2/24 dev eth0
ip -n "$netns" link set lo up
ip -n "$netns" link set eth0 up
ip -n "${netns}d" addr add 192.168.77.3/24 dev "qv$$b"
ip -n "${netns}d" link set "qv$$b" up

ip netns exec "$netns" "$devstack" --state "$work/stack" >"$work/devstack.log" 2>&1 &
stack_pid=$!
for _ in $(seq 100); do
  [[ -s $work/stack/devstack.env ]] && break
  sleep 0.1
done
management=$(sed -n 's/^management=//p' "$work/stack/devstack.env" 2>/dev/null)
if [[ -z $management ]]; then
  fail "development stack starts" "$(cat "$work/devstack.log")"
else
  pass "development stack starts: $management"
fi

# Pairing exactly as README.md tells, as the service user with the service's identity.
as_service() { ip netns exec "$netns" runuser -u "$user" -- "$@"; }
link=$(as_service quorvia-connect -pair -data "$state" -dev-api "$management" 2>"$work/pair.err")
status=$?
if ((status == 0)) && [[ $link =~ ^https://[^/]+/connect#code=[0-9A-Za-z_-]+$ ]]; then
  pass "pairing as $user prints an activation link: $link"
else
  fail "pairing as $user prints an activation link" "status $status" "stdout: $link" \
    "stderr: $(cat "$work/pair.err")"
fi
identity=$state/desktop-identity.json
check "identity in the state directory, owned by $user, mode 600" \
  test "$(stat -c '%U %a' "$identity" 2>&1)" = "$user 600"
before=$(sha256sum "$identity" 2>/dev/null)
# The printed code is one the stack handed out and waits for: confirming it succeeds.
check "the stack confirms the printed code" \
  ip netns exec "$netns" "$devstack" confirm "${link##*code=}" --state "$work/stack"

# The capability finding of the unit: as the service user, with an empty bounding set and
# no_new_privs, a fresh TCP socket binds to eth0 (SO_BINDTODEVICE) and its address and reaches
# a device; moving it to another device afterwards is refused.
ip netns exec "${netns}d" perl -MSocket -e '
  socket(S, PF_INET, SOCK_STREAM, 0) or die; setsockopt(S, SOL_SOCKET, SO_REUSEADDR, 1);
  bind(S, pack_sockaddr_in(5020, inet_aton("192.168.77.3"))) or die; listen(S, 1);
  alarm 20; accept(C, S); print C "device\n"; close C;' &
device_pid=$!
for _ in $(seq 100); do
  ip netns exec "${netns}d" ss -Hltn 'sport = :5020' | grep -q . && break
  sleep 0.1
done
probe=$(ip netns exec "$netns" setpriv --reuid="$user" --regid="$user" --init-groups \
  --inh-caps=-all --bounding-set=-all --no-new-privs perl -MSocket -e '
  print "caps ", (grep { /^CapBnd/ } `cat /proc/self/status`);
  socket(S, PF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
  setsockopt(S, SOL_SOCKET, 25, "eth0") or die "SO_BINDTODEVICE: $!\n";
  bind(S, pack_sockaddr_in(0, inet_aton("192.168.77.2"))) or die "bind: $!\n";
  connect(S, pack_sockaddr_in(5020, inet_aton("192.168.77.3"))) or die "connect: $!\n";
  print "device says ", scalar <S>;
  print setsockopt(S, SOL_SOCKET, 25, "lo") ? "moved\n" : "move refused: $!\n";' 2>&1)
wait "$device_pid" 2>/dev/null
if grep -q 'CapBnd:.*0000000000000000' <<<"$probe" && grep -q '^device says device' <<<"$probe" &&
  grep -q '^move refused: Operation not permitted' <<<"$probe"; then
  pass "SO_BINDTODEVICE without any capability"
else
  fail "SO_BINDTODEVICE without any capability" "$probe"
fi

# The unit's command line, as the service user without capabilities: runs, prints nothing,
# keeps the identity, and ends with status 0 on SIGTERM.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a command <<<"$exec_start"
ip netns exec "$netns" setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all \
  --bounding-set=-all --no-new-privs "${command[@]}" -dev-api "$management" \
  >"$work/headless.out" 2>"$work/headless.err" &
headless_pid=$!
sleep 6
if kill -0 "$headless_pid" 2>/dev/null; then
  kill -TERM "$headless_pid"
  wait "$headless_pid"
  status=$?
  headless_pid=""
  if ((status == 0)) && [[ ! -s $work/headless.out && ! -s $work/headless.err ]]; then
    pass "headless service command without capabilities: runs, silent, status 0 on SIGTERM"
  else
    fail "headless service command without capabilities" "status $status" \
      "stdout: $(cat "$work/headless.out")" "stderr: $(cat "$work/headless.err")"
  fi
else
  wait "$headless_pid"
  fail "headless service command without capabilities" "ended early with status $?" \
    "stderr: $(cat "$work/headless.err")"
  headless_pid=""
fi
check "identity unchanged by pairing and service" test "$(sha256sum "$identity" 2>&1)" = "$before"

# Installing again (an upgrade to the same version) keeps the user, the directory and the
# identity as they are.
uid_before=$(id -u "$user")
check "dpkg --install again" dpkg --install "$deb"
check "installed again: same user, private directory, same identity" test \
  "$(id -u "$user") $(stat -c '%U %a' "$state") $(sha256sum "$identity" 2>&1)" = \
  "$uid_before $user 700 $before"

# --- removal ----------------------------------------------------------------------------------
# Removing keeps the identity: it is the customer's pairing.
check "dpkg --remove" dpkg --remove "$pkg"
bad=()
for f in /usr/bin/quorvia /usr/bin/quorvia-connect "$unit" /usr/share/applications/quorvia.desktop; do
  [[ -e $f ]] && bad+=("$f still there")
done
[[ $(sha256sum "$identity" 2>&1) == "$before" ]] || bad+=("identity gone or changed")
if ((${#bad[@]})); then fail "removed, identity kept" "${bad[@]}"; else pass "removed, identity kept"; fi

check "dpkg --purge" dpkg --purge "$pkg"
check "purged: state directory gone" test ! -e "$state"
check "purged: dpkg knows no $pkg" bash -c "! dpkg-query -W '$pkg' 2>/dev/null"

echo "$passed passed, $failed failed"
((failed == 0))
