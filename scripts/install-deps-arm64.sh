#!/usr/bin/env bash
# The arm64 cross build and its emulated test run (preset arm64), on top of what
# install-deps.sh installs: Debian's cross compiler, the arm64 libraries beside the native
# ones (multiarch, same versions, so apt may update the native ones; it removes none), and
# qemu's user-mode emulator. Then lets the kernel start arm64 programs through that emulator,
# for the tests that start the built connector themselves. Does nothing that is done already.
set -euo pipefail
cd "$(dirname "$0")"

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "need root to add the arm64 architecture (dpkg --add-architecture arm64)" >&2
    exit 1
  fi
  dpkg --add-architecture arm64
fi

bash apt-ensure.sh crossbuild-essential-arm64 qemu-user-static \
  libboost1.81-dev:arm64 libboost-json1.81-dev:arm64 libboost-url1.81-dev:arm64 \
  libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64

# binfmt_misc: an arm64 ELF file started anywhere (by a test, or through `ip netns exec`) runs
# in qemu-aarch64-static. The entry is the one the qemu package ships; F opens the emulator
# now, so it is found inside other mount namespaces as well.
binfmt=/proc/sys/fs/binfmt_misc
if [[ ! -e $binfmt/qemu-aarch64 ]]; then
  if [[ ! -e $binfmt/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" ||
      echo "binfmt_misc cannot be mounted here: tests that start arm64 programs will skip" >&2
  fi
  if [[ -e $binfmt/register ]]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register" ||
      echo "qemu-aarch64 cannot be registered with binfmt_misc: tests that start arm64 programs will skip" >&2
  fi
fi
