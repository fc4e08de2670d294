#!/usr/bin/env bash
# Builds quorvia-connect and the development stack (preset "dev"), starts the stack (management
# server, admin page, pool relay, instance web page, all on loopback) and the connector against
# it, and prints the addresses to open. Ctrl-C stops everything.
#
#   bash scripts/run.sh [quorvia-connect options]
#
# Options are handed to quorvia-connect; without -data it keeps its identity in
# build/dev/run/connector. The connector only opens its pool session once it sees a private
# site network (an interface such as eth0, enp3s0 or wlan0 with a 10/8, 172.16/12 or
# 192.168/16 address). When this machine has none and the script runs as root, the connector
# runs inside a network namespace with such a network (QUORVIA_DEV_NETNS=0 switches that off,
# =1 forces it). The stack's pool relay agrees to stream windows of up to 4194304 bytes;
# QUORVIA_DEV_STREAM_WINDOW=N sets another largest window (65537 to 16777216), =off makes it a
# relay that does not know the extension and keeps the fixed 65536-byte windows.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
cmake --preset dev >&2
cmake --build --preset dev -j "$(nproc)" --target quorvia-connect quorvia-devstack >&2

connect=build/dev/bin/quorvia-connect
devstack=build/dev/tools/devstack/quorvia-devstack
run=$PWD/build/dev/run
state=$run/stack
mkdir -p "$run"
chmod 700 "$run"

say() { printf '%s\n' "$*"; }

# Interfaces that count as a site network for the connector on Linux, with a private IPv4
# address and a prefix of at most /30; one "name cidr" per line.
site_networks() {
  ip -o -4 addr show up 2>/dev/null | awk '{print $2, $4}' | while read -r dev cidr; do
    [[ $dev =~ ^(eth[0-9]+|en[0-9]+|en[abcdiopsvxP][0-9a-zA-Z]+|wl[0-9a-zA-Z]+)$ ]] || continue
    [[ $cidr =~ ^(10\.|172\.(1[6-9]|2[0-9]|3[01])\.|192\.168\.) ]] || continue
    (( ${cidr#*/} <= 30 )) || continue
    say "$dev $cidr"
  done
}

netns=""
use_netns=${QUORVIA_DEV_NETNS:-auto}
networks=$(site_networks)
if [[ $use_netns == auto ]]; then
  use_netns=0
  if [[ -z $networks && $(id -u) == 0 ]] && command -v ip >/dev/null; then
    use_netns=1
  fi
fi
if [[ $use_netns != 1 && -z $networks ]]; then
  say "Kein privates Standortnetz gefunden: keine Schnittstelle wie eth0, enp3s0 oder wlan0"
  say "mit einer Adresse aus 10.0.0.0/8, 172.16.0.0/12 oder 192.168.0.0/16."
  say "Der Connector startet trotzdem, verbindet sich aber nicht mit dem Pool."
  if [[ $(id -u) != 0 ]]; then
    say "Als root startet dieses Skript ihn in einem simulierten Standortnetz (Namespace)."
  fi
  say ""
fi

connector_pid=""
stack_pid=""
cleanup() {
  trap - EXIT INT TERM
  [[ -n $connector_pid ]] && kill -TERM "$connector_pid" 2>/dev/null || true
  [[ -n $stack_pid ]] && kill -TERM "$stack_pid" 2>/dev/null || true
  [[ -n $connector_pid ]] && wait "$connector_pid" 2>/dev/null || true
  [[ -n $stack_pid ]] && wait "$stack_pid" 2>/dev/null || true
  # Deleting the namespace also removes both ends of its veth pair.
  [[ -n $netns ]] && ip netns del "$netns" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ $use_netns == 1 ]]; then
  # A simulated site: eth0 with 192.168.77.2/24 inside the namespace, its veth peer on the host
  # up but without an address, so the host's routes stay as they are.
  netns=quorvia-dev-$$
  host_if=qvdev$$
  ip netns add "$netns"
  ip link add "$host_if" type veth peer name qvsite$$
  ip link set qvsite$$ netns "$netns"
  ip -n "$netns" link set qvsite$$ name eth0
  ip -n "$netns" addr add 192.168.77.2/24 dev eth0
  ip -n "$netns" link set lo up
  ip -n "$netns" link set eth0 up
  ip link set "$host_if" up
  say "Simuliertes Standortnetz: Namespace $netns, eth0 192.168.77.2/24."
fi

rm -f "$state/devstack.env"
stack_args=(--state "$state")
[[ -n $netns ]] && stack_args+=(--netns "$netns")
[[ -n ${QUORVIA_DEV_STREAM_WINDOW:-} ]] && stack_args+=(--stream-window "$QUORVIA_DEV_STREAM_WINDOW")
"$devstack" "${stack_args[@]}" >"$run/devstack.log" 2>&1 &
stack_pid=$!
for _ in $(seq 100); do
  [[ -s $state/devstack.env ]] && break
  kill -0 "$stack_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s $state/devstack.env ]]; then
  cat "$run/devstack.log" >&2
  say "Der Entwicklungsstapel ist nicht gestartet." >&2
  exit 1
fi
value() { sed -n "s/^$1=//p" "$state/devstack.env"; }
management=$(value management)
admin=$(value admin)
ca_file=$(value ca_file)

args=("$@")
has_data=0
for a in "${args[@]}"; do
  [[ $a == -data || $a == --data || $a == -data=* || $a == --data=* ]] && has_data=1
done
(( has_data )) || args=(-data "$run/connector" "${args[@]}")

: >"$run/connector.out"
if [[ -n $netns ]]; then
  ip netns exec "$netns" env SSL_CERT_FILE="$ca_file" \
    "$connect" -dev-api "$management" "${args[@]}" >"$run/connector.out" &
else
  SSL_CERT_FILE="$ca_file" "$connect" -dev-api "$management" "${args[@]}" >"$run/connector.out" &
fi
connector_pid=$!

# Interactive mode prints its launch line first; pairing mode prints the activation link.
line=""
for _ in $(seq 100); do
  line=$(head -n 1 "$run/connector.out")
  [[ -n $line ]] && break
  kill -0 "$connector_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $line ]] && ! kill -0 "$connector_pid" 2>/dev/null; then
  wait "$connector_pid" && status=0 || status=$?
  connector_pid=""
  exit "$status"
fi

if [[ $line == http://127.0.0.1:* && -n $netns ]]; then
  # The stack mirrors the namespace's loopback servers to the same port here; wait for it.
  port=${line#http://127.0.0.1:}
  port=${port%%/*}
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
fi

say ""
say "Quorvia-Entwicklungsumgebung läuft (Strg-C beendet alles)."
if [[ $line == http://127.0.0.1:* ]]; then
  say "  Kontrollseite:   $line"
elif [[ -n $line ]]; then
  say "  quorvia-connect: $line"
fi
say "  Admin-Seite:     $admin   (wartende Kopplungen bestätigen)"
say "  oder im Terminal: $devstack confirm all --state $state"
say "  Verwaltung:      $management   CA: $ca_file"
say "  Stream-Fenster:  $(value stream_window)   (QUORVIA_DEV_STREAM_WINDOW=N|off)"
[[ -n $netns ]] && say "  Namespace:       $netns (Adressen dort erscheinen am selben Port hier)"
say "Ablauf: auf der Kontrollseite koppeln, auf der Admin-Seite bestätigen; sobald"
say "\"Direkt mit dem Pool verbunden\" erscheint, öffnet der Instanz-Link die Seite der Instanz."
say "Protokoll des Stapels: $run/devstack.log"

# Runs until Ctrl-C or until either program ends; the trap stops the other one.
wait -n "$connector_pid" "$stack_pid" || true
