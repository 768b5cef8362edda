#!/bin/sh
# Installs every Debian package the build and the tests need, and only those
# that are missing. Runs apt-get update at most once. Needs root for installs.
set -eu
# The build folder (for programs the tests unpack rather than install).
build=$(realpath -m "${1:-build}")
cd "$(dirname "$0")"

packages=$(grep -v '^#' packages.txt | tr -s ' \n' ' ')
missing=""
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    "install ok installed") ;;
    *) missing="$missing $p" ;;
  esac
done

# The repository's S3 tests run s3rver, which Debian does not package, from npm:
# npm comes with some Node.js builds and is a package of its own with Debian's.
if ! command -v npm >/dev/null 2>&1; then
  missing="$missing npm"
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
updated=""

if [ -n "$missing" ]; then
  echo "installing:$missing"
  $SUDO apt-get update -q
  updated=yes
  # Servers installed for the tests must not start as system services.
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# The telnet terminal's tests talk to a real telnetd. Installing Debian's
# package would also bring an inetd that serves logins on port 23, so the
# program is unpacked into the build folder instead.
tools="$build/test-tools"
if [ ! -x "$tools/usr/sbin/telnetd" ]; then
  # A copy kept in apt's archive folder serves later builds without the network.
  deb=$(ls /var/cache/apt/archives/inetutils-telnetd_*.deb 2>/dev/null | tail -n 1 || true)
  tmp=$(mktemp -d)
  if [ -z "$deb" ]; then
    if ! (cd "$tmp" && apt-get download -q inetutils-telnetd >/dev/null 2>&1); then
      [ -n "$updated" ] || $SUDO apt-get update -q
      (cd "$tmp" && apt-get download -q inetutils-telnetd)
    fi
    deb=$(ls "$tmp"/inetutils-telnetd_*.deb)
    $SUDO cp "$deb" /var/cache/apt/archives/ 2>/dev/null || true
  fi
  mkdir -p "$tools"
  dpkg-deb -x "$deb" "$tools"
  rm -rf "$tmp"
  echo "unpacked telnetd into $tools"
fi
