#!/usr/bin/env bash
# Installs the Debian packages the project needs to build and test, only those that are
# missing; apt-get runs through sudo when the caller is not root.
# Usage: scripts/install-deps.sh [--ci] [--ppc]
#   --ci   adds what only the CI run needs
#   --ppc  adds the PowerPC cross compilers and qemu-user (scripts/ppc-tests.sh), and
#          makes Debian's source packages reachable for `apt-get source libplist`
set -euo pipefail

packages=(build-essential cmake pkg-config g++ libgtest-dev libgmock-dev libbenchmark-dev
          libplist-dev parted hfsutils util-linux fdisk procps python3 zlib1g-dev
          sleuthkit libcli11-dev nlohmann-json3-dev)
ppc=no
for arg in "$@"; do
  case "$arg" in
    --ci) packages+=(clang libclang-rt-14-dev) ;;
    --ppc) packages+=(g++-powerpc-linux-gnu qemu-user dpkg-dev googletest); ppc=yes ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The source index is there when apt-get can name libplist's source files.
sources_ready=yes
if [ "$ppc" = yes ] && ! apt-get source --print-uris -qq libplist >/dev/null 2>&1; then
  sources_ready=no
fi
[ "${#missing[@]}" -eq 0 ] && [ "$sources_ready" = yes ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo for apt-get (missing: ${missing[*]:-source index})" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

if [ "$sources_ready" = no ] &&
   ! grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
       /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
  echo "install-deps: adding Debian's bookworm main sources (deb-src)" >&2
  "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/mirovane-src.sources >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi

"${sudo_cmd[@]}" apt-get update -qq
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
