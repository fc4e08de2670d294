#!/usr/bin/env bash
# The arm64 quorvia-connect package, which this machine cannot install: built from its own
# cross release tree (preset package-arm64) and inspected with dpkg-deb, file and lintian, and
# its program run once under emulation.
#
#   bash tests/package/deb_arm64_test.sh SOURCE_DIR WORK_DIR [DEB]
#
# With DEB given, that package is tested instead of a fresh build.
set -uo pipefail

src=$(cd "$1" && pwd)
work=$2
deb=${3:-}
pkg=quorvia-connect
arch=arm64
multiarch=aarch64-linux-gnu
gui_libraries='gtk|webkit|javascriptcore'

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

rm -rf "$work"
mkdir -p "$work"
bash "$src/scripts/apt-ensure.sh" dpkg-dev file lintian qemu-user-static >/dev/null
version=$(sed -n '1s/^quorvia-connect (\([^)]*\)).*/\1/p' "$src/packaging/linux/changelog")

if [[ -z $deb ]]; then
  echo "building the package (log: $work/build.log)"
  tree=$work/tree
  if cmake -S "$src" --preset package-arm64 -B "$tree" >"$work/build.log" 2>&1 &&
    cmake --build "$tree" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target package \
      >>"$work/build.log" 2>&1; then
    deb=$(ls "$tree"/packages/*.deb 2>/dev/null)
  else
    tail -n 30 "$work/build.log"
  fi
fi
# One package, named for arm64: the tree has no desktop app.
if [[ $(wc -w <<<"$deb") != 1 || $(basename "$deb") != "${pkg}_${version}_$arch.deb" ]]; then
  fail "package file ${pkg}_${version}_$arch.deb" "got: $deb"
  finish
fi
pass "package file $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

field() { dpkg-deb -f "$deb" "$1"; }
bad=()
for p in "Package $pkg" "Version $version" "Architecture $arch"; do
  got=$(field "${p%% *}")
  [[ $got == "${p#* }" ]] || bad+=("${p%% *}: '$got', want '${p#* }'")
done
if ((${#bad[@]})); then fail "control fields" "${bad[@]}"; else pass "control fields"; fi

check "contents: those of the native package" diff <(sort "$src/tests/package/connector-files.txt") \
  <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort)

dir=$work/extract
dpkg-deb -x "$deb" "$dir"
program=$dir/usr/bin/quorvia-connect
check "program: stripped aarch64 ELF executable" \
  bash -c "file -b '$program' | grep -E '^ELF 64-bit LSB pie executable, ARM aarch64,.*, stripped$'"

# Depends names exactly the arm64 packages of the program's libraries, and adduser for the
# maintainer scripts; a name found only among the amd64 libraries means dpkg-shlibdeps looked
# at this machine's architecture.
needed=$(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}' | while read -r lib; do
  # dpkg knows a file by the path its package names, which /lib being /usr/lib may hide.
  owner=""
  for path in {/usr,}/lib/$multiarch/$lib; do
    for p in "$(readlink -f "$path")" "$path"; do
      [[ -z $owner && -e $p ]] && owner=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1-2)
    done
  done
  echo "${owner:-unknown($lib)}"
done | sort -u)
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
bad=()
for p in $needed; do
  [[ $p == *:$arch ]] || bad+=("linked library from $p, not an $arch package")
  grep -qx "${p%:*}" <<<"$depends" || bad+=("linked library from $p, not in Depends")
done
for p in $depends; do
  [[ $p == adduser ]] || grep -qx "$p:$arch" <<<"$needed" || bad+=("Depends names $p, which nothing links")
done
grep -qx adduser <<<"$depends" || bad+=("adduser missing from Depends")
grep -qE "$gui_libraries" <<<"$depends" && bad+=("a GUI library in Depends")
if ((${#bad[@]})); then
  fail "Depends from the linked $arch libraries" "${bad[@]}" "Depends: $(field Depends)"
else
  pass "Depends from the linked $arch libraries: $(field Depends)"
fi

lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1
if grep -qE '^[EW]:' "$work/lintian.txt"; then
  fail "lintian: no errors, no warnings" "$(cat "$work/lintian.txt")"
else
  pass "lintian: no errors, no warnings"
fi

# The packaged program starts on arm64: its libraries resolve and it prints its usage.
out=$(timeout 60 qemu-aarch64-static -L / "$program" -h 2>&1)
if grep -q '^Usage of .*quorvia-connect:' <<<"$out" && grep -q '^  -headless$' <<<"$out"; then
  pass "packaged program prints its usage under emulation"
else
  fail "packaged program prints its usage under emulation" "$out"
fi

finish
