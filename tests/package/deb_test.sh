#!/usr/bin/env bash
# The two Debian packages as an installer meets them: built from their own release tree,
# inspected with dpkg-deb and lintian; quorvia-connect installed alone on this machine with
# dpkg, paired as the service user against the development stack and run headless under the
# unit's limits, then quorvia beside it; both removed and purged; and the upgrade from the
# previous version's single package to the pair, which keeps the service's user and identity.
#
#   bash tests/package/deb_test.sh SOURCE_DIR DEVSTACK WORK_DIR [CONNECTOR_DEB DESKTOP_DEB [PREVIOUS_DEB]]
#
# With the packages given, those are tested instead of fresh builds. Needs root; exits 77 (skip)
# without it, and when a quorvia-connect or quorvia package or the quorvia-connect user is
# already on this machine, which the test must not touch. Everything it installs or creates
# goes again on every way out.
set -uo pipefail

src=$(cd "$1" && pwd)
devstack=$2
work=$3
deb=${4:-}
desktop_deb=${5:-}
previous_deb=${6:-}

pkg=quorvia-connect
desktop_pkg=quorvia
user=quorvia-connect
state=/var/lib/quorvia-connect
unit=/usr/lib/systemd/system/quorvia-connect.service
netns=qvpkg$$
# GUI libraries that a headless box must not get with quorvia-connect.
gui_libraries='gtk|webkit|javascriptcore'

skip() {
  echo "SKIP: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "needs root: dpkg, a system user and network namespaces"
installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -qv "not-installed"; }
for p in "$pkg" "$desktop_pkg"; do
  installed "$p" && skip "a $p package is on this machine; the test leaves it alone"
done
getent passwd "$user" >/dev/null && skip "user $user exists on this machine; the test leaves it alone"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# The app depends on the connector, so it goes first.
purge_all() {
  local p
  for p in "$desktop_pkg" "$pkg"; do
    if installed "$p"; then dpkg --purge "$p" >/dev/null 2>&1; fi
  done
}
stack_pid=""
headless_pid=""
cleanup() {
  [[ -n $headless_pid ]] && kill -KILL "$headless_pid" 2>/dev/null
  [[ -n $stack_pid ]] && kill -TERM "$stack_pid" 2>/dev/null && wait "$stack_pid" 2>/dev/null
  ip netns del "$netns" 2>/dev/null
  ip netns del "${netns}d" 2>/dev/null
  purge_all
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
  xvfb xauth git >/dev/null
version=$(sed -n '1s/^quorvia-connect (\([^)]*\)).*/\1/p' "$src/packaging/linux/changelog")
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# --- the packages -----------------------------------------------------------------------------
if [[ -z $deb ]]; then
  echo "building the packages (log: $work/build.log)"
  built=$(bash "$src/scripts/package.sh" "$work/tree" 2>"$work/build.log" | tail -n 2)
  deb=$(sed -n 1p <<<"$built")
  desktop_deb=$(sed -n 2p <<<"$built")
fi
if [[ ! -f $deb || ! -f $desktop_deb || $deb == "$desktop_deb" ]]; then
  tail -n 30 "$work/build.log" 2>/dev/null
  fail "packages build" "got '$deb' and '$desktop_deb'"
  finish
fi
pass "packages build: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB), $(basename "$desktop_deb") ($(du -k "$desktop_deb" | cut -f1) KiB)"

# The previous version's package, the single one that held the connector and the app before
# they were split, for the upgrade below. It comes from the project's history: the commit before
# the one that put this version at the head of packaging/linux/changelog (HEAD while this
# version is not committed yet), exported with git archive and built as the release tree it
# was, without tests. Only its layout and maintainer scripts matter here, as its programs are
# only installed, paired with and replaced, so it is built without optimisation: about a minute
# at 6 jobs, where the optimised build of this version takes two. A finished build is kept
# beside WORK_DIR under the commit's id, since a commit's files never change.
if [[ -z $previous_deb ]]; then
  intro=$(git -C "$src" log --format=%H -S"$pkg ($version)" -- packaging/linux/changelog |
    tail -n 1)
  ref=HEAD
  [[ -n $intro ]] && ref=$intro^
  if previous=$(git -C "$src" rev-parse --verify "$ref^{commit}" 2>&1); then
    cache=$work.previous/$previous
    previous_deb=$(ls "$cache"/tree/packages/"$pkg"_*.deb 2>/dev/null | head -n 1)
    if [[ -z $previous_deb ]]; then
      echo "building the previous version's package from ${previous:0:12} (log: $cache/build.log)"
      rm -rf "$work.previous"
      mkdir -p "$cache"
      if git -C "$src" archive --prefix=source/ "$previous" 2>"$cache/build.log" |
        tar -x -C "$cache" 2>>"$cache/build.log" &&
        cmake -S "$cache/source" -B "$cache/tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG" -DQUORVIA_TESTS=OFF >>"$cache/build.log" 2>&1 &&
        cmake --build "$cache/tree" -j "$jobs" --target package >>"$cache/build.log" 2>&1; then
        previous_deb=$(ls "$cache"/tree/packages/"$pkg"_*.deb | head -n 1)
      else
        tail -n 30 "$cache/build.log"
      fi
    fi
  else
    echo "no previous commit in the history of $src: $previous"
  fi
fi
previous_version=$(dpkg-deb -f "$previous_deb" Version 2>/dev/null)
previous_files=$(dpkg-deb -c "$previous_deb" 2>/dev/null | awk '{print $6}')
if [[ -n $previous_version ]] && dpkg --compare-versions "$previous_version" lt "$version" &&
  [[ $(dpkg-deb -f "$previous_deb" Package) == "$pkg" ]] &&
  grep -qx ./usr/bin/quorvia <<<"$previous_files" &&
  grep -qx ./usr/bin/quorvia-connect <<<"$previous_files"; then
  pass "previous version's package, connector and app in one: $(basename "$previous_deb")"
else
  fail "previous version's package, connector and app in one" "package '$previous_deb'" \
    "version '$previous_version', want one below $version" "files: $previous_files"
  previous_deb=""
fi

# --- each package -----------------------------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
# The packages that the libraries of a program come from, one a line.
linked_packages() {
  local lib path owner
  while read -r lib; do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && $NF ~ /^\// {print $NF; exit}')
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [[ -z $owner ]] && owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
    echo "${owner:-unknown($lib)}"
  done < <(objdump -p "$1" | awk '$1 == "NEEDED" {print $2}')
}
# Package names in a Depends list, one a line.
names() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ .*//' | sort -u; }

# inspect NAME DEB PROGRAM EXTRA FILES: the control fields, dependencies and contents of one
# package. EXTRA lists the packages it depends on besides its program's libraries; FILES has a
# line "mode path" for each file it must hold, and nothing else.
inspect() {
  local name=$1 file=$2 program=$3 extra=$4 want_files=$5 bad=() p got depends needed
  local dir=$work/extract/$name
  while read -r p want; do
    got=$(field "$file" "$p")
    [[ $got == "$want" ]] || bad+=("$p: '$got', want '$want'")
  done <<EOF2
Package $name
Version $version
Architecture $(dpkg --print-architecture)
Section net
Priority optional
EOF2
  [[ $(field "$file" Maintainer) == *"<"*@*">" ]] ||
    bad+=("Maintainer without an address: '$(field "$file" Maintainer)'")
  [[ $(field "$file" Description | wc -l) -ge 3 ]] || bad+=("Description has no extended text")
  if ((${#bad[@]})); then fail "$name: control fields" "${bad[@]}"; else pass "$name: control fields"; fi

  # Every library the program links comes from a package named in Depends, and nothing is
  # named that no linked library or the package itself needs.
  mkdir -p "$dir"
  dpkg-deb -x "$file" "$dir"
  depends=$(names "$(field "$file" Depends)")
  needed=$(linked_packages "$dir$program" | sort -u)
  bad=()
  for p in $needed; do
    grep -qx "$p" <<<"$depends" || bad+=("linked library from $p, not in Depends")
  done
  for p in $depends; do
    grep -qx "$p" <<<"$needed$(printf '\n%s' $extra)" || bad+=("Depends names $p, which nothing links")
  done
  for p in $extra; do
    grep -qx "$p" <<<"$depends" || bad+=("$p missing from Depends")
  done
  if ((${#bad[@]})); then
    fail "$name: Depends from the linked libraries" "${bad[@]}" "Depends: $(field "$file" Depends)"
  else
    pass "$name: Depends from the linked libraries: $(field "$file" Depends)"
  fi

  # Contents: exactly these files, with these modes, owned by root, the program stripped.
  check "$name: contents" diff <(sort <<<"$want_files") \
    <(dpkg-deb -c "$file" | awk '$1 !~ /^d/ {print $1, $6}' | sort)
  check "$name: contents owned by root" test -z "$(dpkg-deb -c "$file" | awk '$2 != "root/root"')"
  check "$name: program stripped" bash -c "file -b '$dir$program' | grep -q ', stripped'"
}

# The connector's file list is shared with the arm64 package's test (deb_arm64_test.sh).
inspect "$pkg" "$deb" /usr/bin/quorvia-connect adduser "$(cat "$src/tests/package/connector-files.txt")"
inspect "$desktop_pkg" "$desktop_deb" /usr/bin/quorvia "$pkg" "\
-rwxr-xr-x ./usr/bin/quorvia
-rw-r--r-- ./usr/share/applications/quorvia.desktop
-rw-r--r-- ./usr/share/doc/quorvia/changelog.gz
-rw-r--r-- ./usr/share/doc/quorvia/copyright
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/quorvia.svg
-rw-r--r-- ./usr/share/man/man1/quorvia.1.gz"
extract=$work/extract/$pkg

# A headless box gets no GUI library with the connector: none among everything its Depends
# pull in, to the last dependency.
connector_closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances $(names "$(field "$deb" Depends)") 2>&1 |
  grep -v '^ ' | sort -u)
gui=$(grep -E "$gui_libraries" <<<"$connector_closure")
if [[ -z $gui && $(wc -l <<<"$connector_closure") -gt 3 ]]; then
  pass "$pkg pulls in no GUI library ($(wc -l <<<"$connector_closure") packages in all)"
else
  fail "$pkg pulls in no GUI library" "through Depends: $(tr '\n' ' ' <<<"$gui")" \
    "Depends: $(field "$deb" Depends)"
fi

# The app runs the connector beside it, which must speak its launch line: the same version.
# It takes over the files that quorvia-connect held up to 0.7.1 (Debian policy 7.6).
bad=()
grep -qx "$pkg (= $version)" < <(field "$desktop_deb" Depends | tr ',' '\n' | sed 's/^ *//') ||
  bad+=("Depends: '$(field "$desktop_deb" Depends)', want $pkg (= $version) in it")
for p in Replaces Breaks; do
  [[ $(field "$desktop_deb" "$p") == "$pkg (<< 0.8.0)" ]] ||
    bad+=("$p: '$(field "$desktop_deb" "$p")', want '$pkg (<< 0.8.0)'")
done
for p in Replaces Breaks Conflicts; do
  [[ -z $(field "$deb" "$p") ]] || bad+=("$pkg has $p: '$(field "$deb" "$p")'")
done
if ((${#bad[@]})); then fail "$desktop_pkg on $pkg: Depends, Replaces, Breaks" "${bad[@]}"; else
  pass "$desktop_pkg on $pkg: Depends, Replaces, Breaks"
fi

check "README and unit shipped as in the tree" bash -c "cmp '$src/README.md' '$extract/usr/share/doc/quorvia-connect/README.md' && cmp '$src/packaging/linux/quorvia-connect.service' '$extract$unit'"
check "maintainer scripts postinst, prerm, postrm, executable, in $pkg only" test \
  "$(dpkg-deb -I "$deb" | grep -cE '^ +[0-9]+ bytes, +[0-9]+ lines +\* +(postinst|prerm|postrm) ') $(dpkg-deb -I "$desktop_deb" | grep -cE ' (postinst|prerm|postrm|preinst) ')" = "3 0"

# lintian: no error and no warning, for both.
lintian --tag-display-limit 0 "$deb" "$desktop_deb" >"$work/lintian.txt" 2>&1
if grep -qE '^[EW]:' "$work/lintian.txt"; then
  fail "lintian: no errors, no warnings" "$(cat "$work/lintian.txt")"
else
  pass "lintian: no errors, no warnings"
fi

# --- the unit ---------------------------------------------------------------------------------
unit_file=$extract$unit
# The directives the service relies on, with their exact values (the last one of a key counts).
bad=()
while IFS='|' read -r key want; do
  got=$(sed -n "s/^$key=//p" "$unit_file" | tail -n 1)
  [[ $got == "$want" ]] || bad+=("$key='$got', want '$want'")
done <<EOF2
ExecStart|/usr/bin/quorvia-connect -headless -data $state
User|$user
StateDirectory|quorvia-connect
StateDirectoryMode|0700
Restart|on-failure
RestartSec|10s
Type|notify
NotifyAccess|main
WatchdogSec|30s
LimitNOFILE|4096
NoNewPrivileges|yes
ProtectSystem|strict
ProtectHome|yes
PrivateTmp|yes
CapabilityBoundingSet|
AmbientCapabilities|
RestrictAddressFamilies|AF_INET AF_INET6 AF_NETLINK AF_UNIX
WantedBy|multi-user.target
EOF2
if ((${#bad[@]})); then fail "unit directives" "${bad[@]}"; else pass "unit directives"; fi

# --- the connector installed alone, as on a headless box --------------------------------------
if ! out=$(dpkg --install "$deb" 2>&1); then
  fail "dpkg --install $pkg alone" "$out"
  finish
fi
if grep -qiE 'warning|error' <<<"$out"; then fail "dpkg --install $pkg alone, without warnings" "$out"; else
  pass "dpkg --install $pkg alone, without warnings"
fi
check "$desktop_pkg absent, no /usr/bin/quorvia" bash -c "! dpkg-query -W '$desktop_pkg' 2>/dev/null && test ! -e /usr/bin/quorvia"
check "manual page quorvia-connect(1) installed" test "$(man -w quorvia-connect 2>&1)" = /usr/share/man/man1/quorvia-connect.1.gz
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

# --- the desktop app beside it ----------------------------------------------------------------
if ! out=$(dpkg --install "$desktop_deb" 2>&1) || grep -qiE 'warning|error' <<<"$out"; then
  fail "dpkg --install $desktop_pkg beside $pkg, without warnings" "$out"
else
  pass "dpkg --install $desktop_pkg beside $pkg, without warnings"
fi
check "manual page quorvia(1) installed" test "$(man -w quorvia 2>&1)" = /usr/share/man/man1/quorvia.1.gz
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

# Installing both again (an upgrade to the same version) keeps the user, the directory and the
# identity as they are.
uid_before=$(id -u "$user")
check "dpkg --install both again" dpkg --install "$deb" "$desktop_deb"
check "installed again: same user, private directory, same identity" test \
  "$(id -u "$user") $(stat -c '%U %a' "$state") $(sha256sum "$identity" 2>&1)" = \
  "$uid_before $user 700 $before"

# --- removal ----------------------------------------------------------------------------------
# Removing keeps the identity: it is the customer's pairing.
check "dpkg --remove both" dpkg --remove "$desktop_pkg" "$pkg"
bad=()
for f in /usr/bin/quorvia /usr/bin/quorvia-connect "$unit" /usr/share/applications/quorvia.desktop \
  /usr/share/man/man1/quorvia-connect.1.gz /usr/share/man/man1/quorvia.1.gz; do
  [[ -e $f ]] && bad+=("$f still there")
done
[[ $(sha256sum "$identity" 2>&1) == "$before" ]] || bad+=("identity gone or changed")
if ((${#bad[@]})); then fail "removed, identity kept" "${bad[@]}"; else pass "removed, identity kept"; fi

check "dpkg --purge both" dpkg --purge "$desktop_pkg" "$pkg"
check "purged: state directory gone" test ! -e "$state"
check "purged: dpkg knows neither package" bash -c "! dpkg-query -W '$pkg' 2>/dev/null && ! dpkg-query -W '$desktop_pkg' 2>/dev/null"

# --- upgrade from the previous version's single package ---------------------------------------
# upgrade NAME CALL...: the previous package installed and paired as the service user, then
# each CALL (packages, options before them) given to one dpkg --install. Afterwards both
# packages are installed at this version with their files intact, quorvia owns the app's files,
# and the user, the private directory, the identity and the unit are as they should be.
upgrade() {
  local name=$1 call debs out bad=() p uid sum
  shift
  if ! out=$(dpkg --install "$previous_deb" 2>&1); then
    fail "$name" "dpkg --install $(basename "$previous_deb") failed" "$out"
    purge_all
    return
  fi
  if ! as_service quorvia-connect -pair -data "$state" -dev-api "$management" >/dev/null \
    2>"$work/pair.err" || [[ ! -f $identity ]]; then
    fail "$name" "pairing with the previous version failed: $(cat "$work/pair.err")"
    purge_all
    return
  fi
  uid=$(id -u "$user")
  sum=$(sha256sum "$identity")
  for call in "$@"; do
    read -r -a debs <<<"$call"
    if ! out=$(dpkg --install "${debs[@]}" 2>&1) || grep -qiE 'warning|error' <<<"$out"; then
      bad+=("dpkg --install ${debs[*]##*/}:" "$out")
    fi
  done
  for p in "$pkg" "$desktop_pkg"; do
    out=$(dpkg-query -W -f='${Version} ${db:Status-Abbrev}' "$p" 2>&1)
    [[ $out == "$version ii " ]] || bad+=("$p: '$out', want '$version ii '")
  done
  while read -r p file; do
    out=$(dpkg -S "$file" 2>&1)
    [[ $out == "$p: $file" ]] || bad+=("dpkg -S $file: '$out', want $p")
  done <<EOF2
$desktop_pkg /usr/bin/quorvia
$desktop_pkg /usr/share/applications/quorvia.desktop
$desktop_pkg /usr/share/icons/hicolor/scalable/apps/quorvia.svg
$pkg /usr/bin/quorvia-connect
$pkg $unit
EOF2
  # Every file of both packages is there with the content it was shipped with.
  out=$(dpkg --verify "$pkg" "$desktop_pkg" 2>&1)
  [[ -z $out ]] || bad+=("dpkg --verify: $out")
  out="$(id -u "$user" 2>&1) $(stat -c '%U %a' "$state" 2>&1) $(sha256sum "$identity" 2>&1)"
  [[ $out == "$uid $user 700 $sum" ]] ||
    bad+=("user, directory, identity: '$out', want '$uid $user 700 $sum'")
  cmp -s "$unit" "$unit_file" || bad+=("$unit is not the one of $pkg $version")
  out=$(systemd-analyze verify "$unit" 2>&1)
  [[ -z $out ]] || bad+=("systemd-analyze verify: $out")
  if ((${#bad[@]})); then fail "$name" "${bad[@]}"; else pass "$name"; fi
  purge_all
}

if [[ -n $previous_deb ]]; then
  from="upgrade from $previous_version, identity kept:"
  upgrade "$from dpkg --install $pkg $desktop_pkg" "$deb $desktop_deb"
  # quorvia first: its Breaks lets dpkg unpack it over the old quorvia-connect only when it may
  # deconfigure that one until the new one follows, which apt always allows and plain dpkg
  # refuses without --auto-deconfigure.
  upgrade "$from dpkg --auto-deconfigure --install $desktop_pkg $pkg" \
    "--auto-deconfigure $desktop_deb $deb"
  upgrade "$from dpkg --install $pkg, then $desktop_pkg" "$deb" "$desktop_deb"
fi

finish
