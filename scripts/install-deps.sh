#!/bin/sh
# Installs every Debian package the build and the tests need, and only those
# that are missing. Runs apt-get update at most once. Needs root for installs.
set -eu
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

# The RPC tests drive the backend from Node's ws package: npm comes with some
# Node.js builds and is a package of its own with Debian's.
if ! command -v npm >/dev/null 2>&1; then
  missing="$missing npm"
fi

if [ -z "$missing" ]; then
  exit 0
fi

echo "installing:$missing"
SUDO=""
if [ "$(id -u)" != 0 ]; then
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# Servers installed for the tests must not start as system services.
$SUDO apt-get install -y -q --no-install-recommends $missing
