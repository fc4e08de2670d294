#!/usr/bin/env bash
# Installs what the pool benchmark needs beyond the build: the OpenSSH server and client used
# as the reference path. Installing does not start the system's ssh service where a
# policy-rc.d forbids it (containers); the benchmark runs its own sshd on a loopback port.
set -euo pipefail

bash "$(dirname "$0")/../scripts/apt-ensure.sh" openssh-server openssh-client
