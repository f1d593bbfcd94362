#!/usr/bin/env bash
# Extracts the sample pictures for the engine's tests, benchmarks and demos from Debian packages,
# without installing them (apt-get download + dpkg-deb -x), into a cache folder; prints the folder.
# Usage: scripts/sample-images.sh [DIR]. Safe to run again and from several processes at once.
# Sources and licences: docs/local-service.md, section "Engine".
set -euo pipefail

dir=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/mirelvanta/sample-images}

# package, folder inside the package, pictures taken from it
SKIMAGE_DIR=usr/lib/python3/dist-packages/skimage/data
SKIMAGE_FILES=(astronaut.png camera.png coffee.png chelsea.png brick.png)
OPENCV_DIR=usr/share/doc/opencv-doc/examples/data
OPENCV_FILES=(starry_night.jpg fruits.jpg home.jpg baboon.jpg)
MATPLOTLIB_DIR=usr/share/matplotlib/mpl-data/sample_data
MATPLOTLIB_FILES=(grace_hopper.jpg)
PACKAGES=(python3-skimage opencv-doc python-matplotlib-data)

complete() {
  local f
  for f in "${SKIMAGE_FILES[@]}" "${OPENCV_FILES[@]}" "${MATPLOTLIB_FILES[@]}"; do
    [ -s "$dir/$f" ] || return 1
  done
}

mkdir -p "$dir"
if complete; then
  echo "$dir"
  exit 0
fi

exec 9>"$dir/.lock"
flock 9
if complete; then  # another process finished while we waited
  echo "$dir"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mirelvanta-samples.XXXXXX")
trap 'rm -rf "$work"' EXIT

download() {
  (cd "$work" && apt-get -o APT::Sandbox::User=root download "$@") >&2
}
if ! download "${PACKAGES[@]}"; then
  # A fresh machine may have no package lists yet.
  if [ "$(id -u)" = 0 ]; then
    apt-get -o DPkg::Lock::Timeout=600 update >&2
    download "${PACKAGES[@]}"
  else
    echo "sample-images: cannot download ${PACKAGES[*]} (run apt-get update as root)" >&2
    exit 1
  fi
fi

extract() {  # package pattern, folder inside it, files
  local deb folder
  deb=$(ls "$work"/$1_*.deb)
  folder=$2
  shift 2
  mkdir -p "$work/x"
  dpkg-deb -x "$deb" "$work/x"
  for f in "$@"; do
    if [ ! -s "$work/x/$folder/$f" ]; then
      echo "sample-images: $f is missing from $(basename "$deb")" >&2
      exit 1
    fi
    cp "$work/x/$folder/$f" "$dir/$f.part"
    mv "$dir/$f.part" "$dir/$f"
  done
  rm -rf "$work/x"
}
extract python3-skimage "$SKIMAGE_DIR" "${SKIMAGE_FILES[@]}"
extract opencv-doc "$OPENCV_DIR" "${OPENCV_FILES[@]}"
extract python-matplotlib-data "$MATPLOTLIB_DIR" "${MATPLOTLIB_FILES[@]}"
echo "$dir"
