#!/usr/bin/env bash
# Installs what the pool benchmark needs beyond the build: the OpenSSH server and client used
# as the reference path. Installing does not start the system's ssh service where a
# policy-rc.d forbids it (containers); the benchmark runs its own sshd on a loopback port.
set -euo pipefail

packages=(openssh-server openssh-client)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "need root to install packages (run as root or install them by hand)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
