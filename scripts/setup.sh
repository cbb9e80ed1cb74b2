#!/usr/bin/env bash
# Installs every Debian package that Mivo's build, run and tests need.
# Idempotent: packages already installed are skipped, so a second run is quick.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git python3.11 mold clang-format-16
  # engine libraries
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libsqlite3-dev sqlite3 libssl-dev
  libboost1.81-dev
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev brotli libidn2-dev libarchive-dev libsodium-dev
  libsecret-1-dev
  libgtest-dev libgmock-dev googletest
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth webkit2gtk-driver dbus dbus-x11 at-spi2-core openbox
  python3-dbus python3-gi python3-xlib xdg-utils
  # faces for all 13 interface languages, regular and bold: Chinese, Japanese, Korean; Hindi
  fonts-noto-cjk fonts-noto-ui-core
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # peers and tools used by tests and benchmarks
  b3sum nginx-light ffmpeg yt-dlp python3 curl wget aria2 attr gnome-keyring minisign clang-16 libclang-rt-16-dev
  python3-websockets chromium chromium-driver iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The interface's build needs Node.js and npm: Debian's, when none is on PATH.
# (A Node.js older than the build needs is replaced by cmake/MivoNode.cmake.)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  install=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
  export DEBIAN_FRONTEND=noninteractive
  if [ "$(id -u)" -eq 0 ]; then
    echo "[setup] installing: ${missing[*]}"
    apt-get update -qq
    "${install[@]}"
  elif command -v sudo >/dev/null 2>&1 && sudo apt-get update -qq; then
    echo "[setup] installing: ${missing[*]}"
    sudo "${install[@]}"
  else
    # Without root, and no sudo to become it: what to run, and nothing half done.
    echo "[setup] these Debian packages are missing: ${missing[*]}" >&2
    echo "[setup] installing them needs root; run this as root, then this script again:" >&2
    echo "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
else
  echo "[setup] all packages present"
fi
