#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev
  googletest libgtest-dev
  clang-format iproute2 util-linux
  chromium
  libwebkit2gtk-4.1-dev libx11-dev xvfb scrot
)

# The desktop tests start a session bus of their own for the single instance.
packages+=(dbus-daemon)

# The Debian packages and their test: dpkg-shlibdeps, file (CPack's library scan), scdoc (the
# manual pages), lintian, systemd-analyze, adduser (postinst).
packages+=(dpkg-dev file scdoc lintian systemd adduser)

# The fuzz targets (scripts/fuzz.sh): clang with libFuzzer.
packages+=(clang-14 libfuzzer-14-dev)

# The libc++ build (preset libcxx): LLVM's standard library, the one Apple ships.
packages+=(libc++-14-dev libc++abi-14-dev)

bash "$(dirname "$0")/apt-ensure.sh" "${packages[@]}"
