#!/usr/bin/env bash
# The Debian package as an operator gets it: built by CPack from this build tree into a scratch
# folder and read back with dpkg-deb (fields, Depends, files, conffiles, the unit and the man
# page), then `cmake --install` under another prefix, which moves the unit's ExecStart.
# Packaging builds nothing: the tarnwick binary comes from the build that ran before the tests.
#
# usage: packaging_test.sh BUILD_DIR SOURCE_DIR VERSION
set -uo pipefail

build=$1
source=$2
version=$3
failures=0

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_equal() {  # what, want, got
  [ "$2" = "$3" ] || fail "$1: want [$2], got [$3]"
}

command -v dpkg-deb >/dev/null || skip "dpkg-deb not found: not a Debian system"
# Without dpkg-shlibdeps CPack leaves Depends empty and says nothing, so it must be here, and
# `file`, with which CPack picks the binaries to hand it.
if ! command -v dpkg-shlibdeps >/dev/null || ! command -v file >/dev/null; then
  [ "$(id -u)" -eq 0 ] || skip "dpkg-dev or file is missing and installing them needs root"
  echo "installing dpkg-dev file"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends dpkg-dev file >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends dpkg-dev file >/dev/null; } ||
    { echo "FAIL: could not install dpkg-dev and file"; exit 1; }
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg") \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi

arch=$(dpkg --print-architecture)
deb="$scratch/pkg/tarnwick_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$scratch/pkg"; echo "FAIL: no $deb"; exit 1; }

# ---- control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
expect_equal Package tarnwick "$(field Package)"
expect_equal Version "$version" "$(field Version)"
expect_equal Architecture "$arch" "$(field Architecture)"
expect_equal Section net "$(field Section)"
expect_equal Priority optional "$(field Priority)"
[[ "$(field Maintainer)" =~ ^.+\ \<.+@.+\>$ ]] || fail "Maintainer is not 'Name <address>'"
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description has no long text"

# ---- files: exactly these, with these modes; no tests, no stand-in ----
want_files="-rw-r--r-- root/root ./etc/tarnwick/tarnwick.env.example
-rw-r--r-- root/root ./lib/systemd/system/tarnwick.service
-rw-r--r-- root/root ./usr/share/man/man8/tarnwick.8.gz
-rwxr-xr-x root/root ./usr/sbin/tarnwick"
got_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
expect_equal "package files" "$want_files" "$got_files"
expect_equal conffiles /etc/tarnwick/tarnwick.env.example \
  "$(dpkg-deb -I "$deb" conffiles 2>&1)"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
binary="$root/usr/sbin/tarnwick"

# ---- Depends: every shared library the binary links names its package ----
depends=$(field Depends)
case "$depends" in *-dev*) fail "Depends names a -dev package: $depends" ;; esac
package_of() {  # path of a library; dpkg knows it either under /lib or under /usr/lib
  local path=$1 owner
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null ||
    dpkg -S "/usr$path" 2>/dev/null) || return 1
  echo "${owner%%:*}"
}
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no shared libraries in the packaged binary"
for soname in $needed; do
  path=$(ldd "$binary" | awk -v so="$soname" '$1 == so {print $3}')
  owner=$(package_of "$(readlink -f "$path")") || { fail "no package owns $soname ($path)"; continue; }
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
    fail "Depends lacks $owner (for $soname): $depends"
done

# ---- contents ----
unit="$root/lib/systemd/system/tarnwick.service"
grep -qx 'ExecStart=/usr/sbin/tarnwick' "$unit" || fail "unit: ExecStart is not /usr/sbin/tarnwick"
grep -qx 'EnvironmentFile=/etc/tarnwick/tarnwick.env' "$unit" || fail "unit: EnvironmentFile"
gzip -t "$root/usr/share/man/man8/tarnwick.8.gz" || fail "man page is not gzip"
zcat "$root/usr/share/man/man8/tarnwick.8.gz" | grep -q '^\.TH TARNWICK 8' ||
  fail "man page is not tarnwick(8)"
# Every variable the service reads is in the example settings and the man page.
variables=$(grep -ho '"\(BRIDGE\|GLPI\)_[A-Z_]*"' "$source"/kuma/*.cpp "$source"/core/*.cpp "$source"/desk/*.cpp "$source"/glpi/*.cpp "$source"/stores/*.cpp "$source"/cmd/tarnwick/*.cpp | tr -d '"' | sort -u)
[ -n "$variables" ] || fail "found no variables in the source"
for v in $variables; do
  grep -qE "^#?$v=" "$root/etc/tarnwick/tarnwick.env.example" || fail "env example lacks $v="
  zcat "$root/usr/share/man/man8/tarnwick.8.gz" | grep -qx "\.B $v" || fail "man page lacks $v"
done

# The stripped binary still loads its libraries and reports a bad listen address.
started=$(env -i BRIDGE_LISTEN=8080 timeout 10 "$binary" 2>&1)
expect_equal "packaged binary exit status" 1 "$?"
[[ "$started" == *"listen tcp: address 8080: missing port in address"* ]] ||
  fail "packaged binary did not report the bad address: $started"

# ---- systemd's own reading of the unit, with the packaged binary and man page ----
if command -v systemd-analyze >/dev/null; then
  mkdir "$scratch/verify"
  sed "s|^ExecStart=/usr/sbin/tarnwick|ExecStart=$binary|" "$unit" >"$scratch/verify/tarnwick.service"
  verified=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$scratch/verify/tarnwick.service" 2>&1)
  status=$?
  # It exits 0 on unknown keys and groups too; only silence means the unit is right.
  if [ "$status" -ne 0 ] || [ -n "$verified" ]; then fail "systemd-analyze verify: $verified"; fi
else
  echo "systemd-analyze not found: the unit is not verified"
fi

# ---- install under another prefix: the unit follows the binary, /etc becomes PREFIX/etc ----
staged="$scratch/install"
if DESTDIR="$staged" cmake --install "$build" --prefix /usr/local >"$scratch/install.log" 2>&1; then
  expect_equal "files of make install PREFIX=/usr/local" "./usr/local/etc/tarnwick/tarnwick.env.example
./usr/local/lib/systemd/system/tarnwick.service
./usr/local/sbin/tarnwick
./usr/local/share/man/man8/tarnwick.8.gz" "$(cd "$staged" && find . -type f | sort)"
  grep -qx 'ExecStart=/usr/local/sbin/tarnwick' "$staged/usr/local/lib/systemd/system/tarnwick.service" ||
    fail "unit under /usr/local: ExecStart is not /usr/local/sbin/tarnwick"
else
  cat "$scratch/install.log"
  fail "cmake --install --prefix /usr/local"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $(basename "$deb") checked"
