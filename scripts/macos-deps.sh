#!/usr/bin/env bash
# The static OpenSSL 3 and Boost 1.81 that a Mac build links, built from source for the
# deployment target in CMakeLists.txt and for arm64 and x86_64, one universal library each:
#
#   bash scripts/macos-deps.sh [PREFIX]      # default ~/.cache/quorvia-macos-deps/TARGET
#   cmake ... -DOPENSSL_ROOT_DIR=PREFIX -DBoost_ROOT=PREFIX -DCMAKE_OSX_ARCHITECTURES="arm64;x86_64"
#
# Homebrew's libraries do not do for the app bundle: a bottle is built for the macOS it was
# bottled on, newer than the deployment target, and for one architecture only.
set -euo pipefail
cd "$(dirname "$0")/.."

target=$(sed -n 's/^set(CMAKE_OSX_DEPLOYMENT_TARGET "\([0-9.]*\)".*/\1/p' CMakeLists.txt)
[[ -n $target ]] || { echo "CMakeLists.txt sets no CMAKE_OSX_DEPLOYMENT_TARGET" >&2; exit 1; }
prefix=${1:-$HOME/.cache/quorvia-macos-deps/$target}
openssl_version=3.0.15  # the 3.0 long-term series, as on the Linux machines
boost_version=1.81.0
boost_dir=boost_${boost_version//./_}
archs=(arm64 x86_64)
jobs=$(sysctl -n hw.ncpu)
export MACOSX_DEPLOYMENT_TARGET=$target
min="-mmacosx-version-min=$target"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Downloads over HTTPS and compares with the SHA-256 that the project publishes beside the
# archive.
fetch() {
  local url=$1 sum_url=$2 file=$3 want got
  curl -fsSL --retry 3 -o "$file" "$url"
  curl -fsSL --retry 3 -o "$file.sum" "$sum_url"
  if [[ $sum_url == *.json ]]; then
    want=$(plutil -extract sha256 raw -o - "$file.sum")
  else
    want=$(awk '{print $1; exit}' "$file.sum")
  fi
  got=$(shasum -a 256 "$file" | awk '{print $1}')
  [[ -n $want && $want == "$got" ]] || { echo "checksum of $url: $got, expected $want" >&2; exit 1; }
}

# Every architecture must be in the library, or the link of the other one fails later with a
# message about missing symbols.
check_archs() {
  local lib=$1 have
  have=" $(lipo -archs "$lib") "
  for arch in "${archs[@]}"; do
    [[ $have == *" $arch "* ]] || { echo "$lib lacks $arch (has:$have)" >&2; exit 1; }
  done
}

echo "== OpenSSL $openssl_version for macOS $target (${archs[*]}) into $prefix"
release=https://github.com/openssl/openssl/releases/download/openssl-$openssl_version
fetch "$release/openssl-$openssl_version.tar.gz" "$release/openssl-$openssl_version.tar.gz.sha256" \
  "$work/openssl.tar.gz"
for arch in "${archs[@]}"; do
  src=$work/openssl-$arch
  mkdir -p "$src"
  tar -xzf "$work/openssl.tar.gz" -C "$src" --strip-components 1
  # The connector sets TLS up in code and reads no openssl.cnf (no-autoload-config); OpenSSL's
  # own folder is one that only the system can write, never a path of this build machine.
  (cd "$src" &&
    ./Configure "darwin64-$arch-cc" no-shared no-tests no-autoload-config \
      --prefix="$work/root-$arch" --openssldir=/System/Library/OpenSSL "$min" &&
    make -j "$jobs" build_libs >/dev/null &&
    make install_dev >/dev/null)
done
# One set of headers serves both only if the configurations agree.
diff -r "$work/root-arm64/include" "$work/root-x86_64/include"
mkdir -p "$prefix/lib"
rm -rf "$prefix/include/openssl"
cp -R "$work/root-arm64/include" "$prefix/"
for lib in libssl.a libcrypto.a; do
  lipo -create "$work/root-arm64/lib/$lib" "$work/root-x86_64/lib/$lib" -output "$prefix/lib/$lib"
  check_archs "$prefix/lib/$lib"
done

echo "== Boost $boost_version (container, json, url) for macOS $target (${archs[*]}) into $prefix"
archives=https://archives.boost.io/release/$boost_version/source
fetch "$archives/$boost_dir.tar.bz2" "$archives/$boost_dir.tar.bz2.json" "$work/boost.tar.bz2"
tar -xjf "$work/boost.tar.bz2" -C "$work"
cd "$work/$boost_dir"
./bootstrap.sh --with-toolset=clang --with-libraries=container,json,url >/dev/null
b2() {
  local arch=$1
  shift
  ./b2 -j "$jobs" -d0 toolset=clang variant=release link=static threading=multi cxxstd=20 \
    cxxflags="-arch $arch $min" linkflags="-arch $arch $min" \
    --build-dir="$work/boost-build-$arch" "$@"
}
# The first architecture installs headers, libraries and CMake package files; the second only
# builds its libraries, which are then joined into the installed ones.
b2 arm64 --prefix="$prefix" install
b2 x86_64 --stagedir="$work/boost-stage-x86_64" stage
for lib in "$prefix"/lib/libboost_*.a; do
  lipo -create "$lib" "$work/boost-stage-x86_64/lib/$(basename "$lib")" -output "$lib"
  check_archs "$lib"
done

echo "== done: -DOPENSSL_ROOT_DIR=$prefix -DBoost_ROOT=$prefix"
