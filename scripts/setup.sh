#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev
  # the fuzz preset: clang 16 has what libstdc++'s std::expected needs
  clang-16 libclang-rt-16-dev
  # static analysis (scripts/clang-tidy.sh): 22 leaves system headers out of its matching, several times faster
  clang-tidy-22
  g++-mingw-w64-x86-64 mingw-w64-tools
  # the Windows host: Ed25519 for update signatures (BCrypt has none)
  libgcrypt-mingw-w64-dev
  # the Windows installer (makensis)
  nsis
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev libyuv-dev
  wine wine64 xvfb xauth dbus dbus-x11 imagemagick x11-utils xdotool
  chromium chromium-driver
  # the browser camera test: Firefox ESR reads PipeWire cameras too
  firefox-esr
  # host libraries
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libspdlog-dev libssl-dev
  libsecret-1-dev libnotify-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # the local service: TLS, its database, the realtime endpoint and engine
  openssl curl libsqlite3-dev sqlite3 libboost-dev libturbojpeg0-dev libopencv-dev libdlib-dev libdlib-data
  libpng-dev libwebp-dev
  webp
  # sign-in tests: a real Secret Service
  gnome-keyring
  # the PipeWire camera: its host output, and a face camera for tests and the headless run
  pipewire pipewire-bin wireplumber gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good libpipewire-0.3-dev ffmpeg
  # the updater (unpacking a release) and the per-user install (desktop entry registration)
  libarchive-dev desktop-file-utils xdg-utils
  # the headless run finds the window's controls through the accessibility bus
  python3-gi gir1.2-atspi-2.0 at-spi2-core
)
# Node 20 with npm comes with the machine; a bare Debian falls back to its own packages.
command -v npm >/dev/null 2>&1 || DEBIAN_PACKAGES+=(nodejs npm)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

if [ -f ui/package-lock.json ]; then
  (cd ui && { [ -d node_modules ] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
fi

# The WebView2 SDK for the Windows program (a cache outside the clone; one line where it cannot be had).
bash scripts/windows/fetch-webview2.sh

# The Camera portal for the browser camera test's own session, unpacked into a cache, never installed.
bash scripts/camera-portal.sh fetch
