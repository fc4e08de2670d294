#!/usr/bin/env bash
# Runs the control page's browser test:
#   bash run.sh PAGE_FIXTURE QUORVIA_CONNECT ARTIFACT_DIR POOL01_HOST
# The test runs inside a network namespace of its own with two private site networks, so the
# connector offers a choice; the namespace is removed on every way out. Exit 77 means skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixture=$1 connector=$2 artifacts=$3 pool_host=$4

if [[ $(id -u) -ne 0 ]]; then echo "browser test needs root for its network namespace"; exit 77; fi
for tool in ip node npm; do
  command -v "$tool" >/dev/null || { echo "browser test needs $tool"; exit 77; }
done
[[ -x /usr/bin/chromium ]] || { echo "browser test needs /usr/bin/chromium (scripts/install-deps.sh)"; exit 1; }

if [[ ! -d $here/node_modules/playwright-core ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

# Same prefix and pid rule as the C++ namespace helper, so either side sweeps what the other
# left behind when it was killed.
prefix=qvlan-
for stale in /run/netns/${prefix}*-page /etc/netns/${prefix}*-page; do
  [[ -e $stale ]] || continue
  name=${stale##*/} pid=${name#"$prefix"}
  pid=${pid%%-*}
  kill -0 "$pid" 2>/dev/null && continue
  ip netns del "$name" 2>/dev/null || true
  rm -rf "/etc/netns/$name"
done

ns=${prefix}$$-0-page
work=$(mktemp -d)
cleanup() {
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# `ip netns exec` mounts these over /etc: the pool host names the fixture's relay on the
# namespace's loopback, and other name lookups go there too and fail at once.
mkdir -p "/etc/netns/$ns"
echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$pool_host" >"/etc/netns/$ns/hosts"
ip netns add "$ns"
ip -n "$ns" link set lo up
# Two site networks by the Linux interface rule (eth<N>), each up with a private address. The
# veth peers (p<N>) stay inside too; their names are no site interface names.
for n in 0 1; do
  ip -n "$ns" link add "eth$n" type veth peer name "p$n"
  ip -n "$ns" link set "p$n" up
  ip -n "$ns" link set "eth$n" up
done
ip -n "$ns" addr add 10.77.1.1/24 dev eth0
ip -n "$ns" addr add 192.168.77.1/24 dev eth1

mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
install -d -m 0700 "$work/data"
ip netns exec "$ns" env HOME="$work" node "$here/page.test.mjs" \
  --fixture "$fixture" --connector "$connector" --data "$work/data" \
  --artifacts "$artifacts" --profile "$work/chromium"
