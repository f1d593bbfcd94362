#!/bin/sh
# Makes the ten demo reference images (WebP) in OUT from pictures we may redistribute, extracted from
# Debian packages by scripts/sample-images.sh. Images already made from this table are kept; a
# changed table makes them all again. Sources and licences:
# docs/local-service.md, "Demo reference images".
# Usage: make-demos.sh OUT [SAMPLES_DIR]
set -eu
out=${1:?usage: make-demos.sh OUT [SAMPLES_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"

# name | source picture | cwebp options (crop x y width height, then the size)
# portrait-02 (the first, chosen by default) is another person than the face camera's astronaut, so
# that Face Swap shows; face-studio-02 is the astronaut.
table='portrait-02.webp|grace_hopper.jpg|
portrait-04.webp|camera.png|
animated.webp|chelsea.png|
face-studio-02.webp|astronaut.png|-crop 150 20 210 240
face-studio-01.webp|baboon.jpg|-resize 384 384
xmax-chatx-image-2.webp|starry_night.jpg|-resize 640 0
portrait-01.webp|coffee.png|
portrait-05.webp|camera.png|-crop 180 30 220 260
face-editorial-01.webp|fruits.jpg|-resize 512 0
face-editorial-02.webp|home.jpg|-resize 512 0'

# The table the images were made from; another one (a picture changed) makes them again.
stamp="$out/.made-from"
if [ "$(cat "$stamp" 2>/dev/null)" != "$table" ]; then
  for name in $(echo "$table" | cut -d'|' -f1); do rm -f "$out/$name"; done
  rm -f "$stamp"
fi

missing=0
for name in $(echo "$table" | cut -d'|' -f1); do
  [ -s "$out/$name" ] || missing=1
done
[ "$missing" = 0 ] && exit 0

if ! samples=${2:-$(bash "$here/../../scripts/sample-images.sh")}; then
  echo "make-demos: the sample pictures are unavailable; /demos/ will answer 404" >&2
  exit 0
fi

echo "$table" | while IFS='|' read -r name source options; do
  [ -s "$out/$name" ] && continue
  # shellcheck disable=SC2086 # the options are words
  cwebp -quiet -q 82 $options "$samples/$source" -o "$out/$name.part"
  mv "$out/$name.part" "$out/$name"
done
printf '%s' "$table" >"$stamp.part"
mv "$stamp.part" "$stamp"
