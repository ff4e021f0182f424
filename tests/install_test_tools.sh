#!/usr/bin/env bash
# Installs, with apt-get (through sudo when not run as root), every tool the
# tests use that is not on the machine yet: the compilers and GoogleTest,
# htdigest, three browser engines (Chromium, Firefox ESR, WebKitGTK's
# MiniBrowser under Xvfb) with NSS's certutil and ffmpeg for their fixtures,
# the WebDAV clients (cadaver, rclone with FUSE for its mount, davfs2, gio
# with gvfs and a D-Bus session to run it in, npm to fetch the npm `webdav`
# client at test time) and a checker (litmus), clang's libFuzzer, MinGW-w64
# with Wine for the Windows build, the QR code oracles (a decoder and a
# reference encoder) and a TLS scanner.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev python3 curl openssl apache2-utils chromium cadaver litmus
          rclone fuse3 davfs2 gvfs-backends gvfs-daemons dbus
          clang libclang-rt-14-dev g++-mingw-w64-i686 wine wine64 wine32:i386 zbar-tools qrencode brotli
          testssl.sh libnss3-tools firefox-esr ffmpeg libwebkit2gtk-4.1-0 xvfb nghttp2-client)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# npm often comes with a Node.js installed outside Debian's packages, which
# Debian's npm would collide with: it is installed only when there is none.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
# wine32 comes from the i386 architecture; it must be installed before a Wine
# prefix is made, or 32-bit programs cannot load kernel32.dll.
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update -q
# Another installer may hold the package lock for a while; wait for it.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get -o DPkg::Lock::Timeout=900 install -y -q "${missing[@]}"
