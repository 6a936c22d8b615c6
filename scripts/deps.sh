#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the stand-ins
# need, when any is missing. Installing needs root: started by another user
# it runs apt-get through sudo when there is one, and otherwise says what to
# install and stops.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config ccache git
  libssl-dev openssl nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev
  libpcre2-dev libssh-dev libzip-dev libarchive-dev libpugixml-dev libudev-dev
  libfuse3-dev fuse3 libsafec-dev libgtest-dev googletest gpgv gpg gpg-agent fuseiso
  openssh-server openssh-client iproute2 procps curl passwd ethtool
  clang libclang-rt-14-dev lld gdb jq libxml2-utils bash-builtins
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  asroot=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      asroot=(sudo DEBIAN_FRONTEND=noninteractive)
    else
      echo "Missing Debian packages: ${missing[*]}" >&2
      echo "Installing them needs root: run this command as root (there is no sudo here)." >&2
      exit 1
    fi
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${asroot[@]}" apt-get update -qq
  "${asroot[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
