#!/usr/bin/env bash
# The product's main job from start to end, by itself, on the virtual screen that scripts/run.sh
# gives it (Xvfb, inside a private D-Bus session): a real face as the camera (a PipeWire node), the
# local service, a real Secret Service, the program's own window driven through its labelled
# controls with real pointer input. Signs in (this script plays the browser against the service's
# sign-in page with curl), opens the camera, picks a demo reference, starts Face Swap, streams,
# switches to Restyle, stops. Screenshots of each step and a video of what the virtual camera
# delivered go to OUT_DIR.
#
#   studio-journey.sh APP SERVICE TLS_DIR OUT_DIR
set -euo pipefail

app=$1 service=$2 tls_dir=$3 out=$4
root="$(cd "$(dirname "$0")/.." && pwd)"
driver=(/usr/bin/python3 "$root/scripts/studio-driver.py")
origin=https://127.0.0.1:8787
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/mirelvanta-journey.XXXXXX")

# A home of its own: the keyring, the program's files and the browser stand-in stay in it.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$work/bin"
chmod 700 "$XDG_RUNTIME_DIR"

pids=()
camera_state="$work/camera"
cleanup() {
  local status=$?
  # What the window showed when a step failed.
  ((status == 0)) || import -window root "$out/failed.png" 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$root/scripts/face-camera.sh" stop "$camera_state" >/dev/null 2>&1 || true
  if ((status != 0)); then
    cp "$work"/*.log "$out/" 2>/dev/null || true
    echo "The studio journey FAILED; its logs are in $out" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "[journey] $*"; }
fail() {
  echo "[journey] FAILED: $*" >&2
  exit 1
}
shots=0
shot() {
  shots=$((shots + 1))
  local file
  file=$(printf '%s/%02d-%s.png' "$out" "$shots" "$1")
  # The web view paints a little after its content is there: wait until the window holds the many
  # colours of drawn text and panels rather than an empty page.
  local deadline=$((SECONDS + 60))
  while :; do
    import -window root "$file" || fail "could not save the screenshot $file"
    local colours
    colours=$(convert "$file" -crop 1000x600+140+140 +repage -format %k info: 2>/dev/null || echo 0)
    ((colours > 50 || SECONDS >= deadline)) && break
    sleep 1
  done
  say "screenshot $file"
}
# Polls a command until it succeeds; a guard against a slow machine, not a timing.
wait_until() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "$what did not happen within ${seconds}s"
    sleep 0.2
  done
}
drive() { "${driver[@]}" "$@" || fail "in the window: $*"; }

# 1. The Secret Service that keeps the session.
printf 'journey' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
pids+=($!)
wait_until "the keyring" 30 busctl --user status org.freedesktop.secrets

# 2. The local service, at the origin the program was built for.
"$service" --port 8787 --realtime-port 8788 --data-dir "$work/service" --tls-dir "$tls_dir" \
  >"$work/service-out.log" 2>"$work/service.log" &
pids+=($!)
wait_until "the local service (is port 8787 or 8788 taken?)" 60 grep -q '^realtime on' "$work/service-out.log"
say "local service: $(head -1 "$work/service-out.log")"

# 3. A real face as the camera.
bash "$root/scripts/face-camera.sh" start "$camera_state" >"$work/face-camera.log" 2>&1 ||
  fail "the face camera did not start: $(tail -3 "$work/face-camera.log")"
set -a
# shellcheck disable=SC1091
. "$camera_state/env"
set +a
say "face camera: $(tail -1 "$work/face-camera.log")"

# 4. The virtual camera's output into a FIFO, recorded by ffmpeg as meeting software receives it
# (1280x720 at the camera's own rate), with a checksum line per frame, flushed as it comes, from
# which the distinct frames while live are counted.
fifo="$work/virtual-camera.yuv"
mkfifo "$fifo"
video="$out/virtual-camera.mp4"
sums="$work/virtual-camera.framemd5"
ffmpeg -nostdin -y -loglevel error -f rawvideo -pixel_format yuyv422 -video_size 1280x720 -framerate 30 -i "$fifo" \
  -map 0 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$video" \
  -map 0 -f framemd5 -flush_packets 1 "$sums" >"$work/ffmpeg.log" 2>&1 &
recorder=$!
recorded_frames() {
  local n
  n=$(grep -c '^0,' "$sums" 2>/dev/null || true)
  echo "${n:-0}"
}

# 5. The browser stand-in: the program opens the sign-in address here; the journey takes it from there.
url_file="$work/browser-url"
cat >"$work/bin/journey-browser" <<BROWSER
#!/bin/sh
printf '%s\n' "\$1" > "$url_file.part" && mv "$url_file.part" "$url_file"
BROWSER
chmod +x "$work/bin/journey-browser"
ln -s journey-browser "$work/bin/xdg-open"
cat >"$XDG_DATA_HOME/applications/journey-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Journey browser
Exec=$work/bin/journey-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
printf '[Default Applications]\nx-scheme-handler/https=journey-browser.desktop\nx-scheme-handler/http=journey-browser.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
export PATH="$work/bin:$PATH"

# 6. The program.
MIRELVANTA_CAMERA_DEVICE="$fifo" "$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")

say "waiting for the window"
drive --timeout 180 wait "push button" "Sign in"
drive --timeout 60 gone "push button" "Loading account…"
shot start

say "signing in"
drive --timeout 90 press "push button" "Sign in" "*" "Sign in to Mirelvanta"
wait_until "the sign-in address to reach the browser" 60 test -s "$url_file"
sign_in_url=$(cat "$url_file")
case "$sign_in_url" in "$origin/desktop?"*) ;; *) fail "unexpected sign-in address: $sign_in_url" ;; esac
shot sign-in-dialog
curl_tls=(--silent --show-error --cacert "$tls_dir/ca.pem")
page=$(curl "${curl_tls[@]}" --fail "$sign_in_url") || fail "the sign-in page did not load"
grep -q '<form' <<<"$page" || fail "the sign-in page has no form"
# The page's form, as a browser would send it: the link's parameters back, a user, and Confirm.
form=()
query=${sign_in_url#*\?}
IFS='&' read -r -a pairs <<<"$query"
for pair in "${pairs[@]}"; do form+=(--data "$pair"); done
location=$(curl "${curl_tls[@]}" -o /dev/null -w '%{redirect_url}' "${form[@]}" \
  --data user=user-ada --data decision=confirm "$origin/desktop") || fail "confirming on the sign-in page failed"
case "$location" in http://127.0.0.1:*/auth/callback\?*) ;; *) fail "the sign-in page did not redirect to the app: $location" ;; esac
curl --silent --show-error "$location" | grep -q 'Signed in' || fail "the app's listener did not take the sign-in"
drive --timeout 60 wait "*" "Open account for Ada Lovelace"
shot signed-in

# WebKit's web process has been seen to crash as a PipeWire camera opens; the program then reloads
# the page, which comes back signed in and opens the camera and the live session again by itself.
# The journey waits for that; where it does not come, it opens the camera and starts again as a
# person would, at most twice. Every crash absorbed is printed and counted.
crashes() {
  local n
  n=$(grep -c "The web view's process ended" "$work/app.log" 2>/dev/null || true)
  echo "${n:-0}"
}
absorbed=0
absorb_crashes() {
  local now
  now=$(crashes)
  while ((absorbed < now)); do
    absorbed=$((absorbed + 1))
    say "CRASH ABSORBED ($absorbed in this run): the web view's process crashed $1"
  done
}
open_camera() {
  "${driver[@]}" --timeout 2 wait "push button" "Close camera" >/dev/null 2>&1 && return 0
  drive --timeout 120 press "push button" "Open camera" "push button" "Close camera"
}
# Presses until the second control shows; ends early, with status 2, when the web process crashes.
press_unless_crashed() {
  local before
  before=$(crashes)
  "${driver[@]}" "$@" &
  local presser=$!
  while kill -0 "$presser" 2>/dev/null; do
    if (($(crashes) > before)); then
      kill "$presser" 2>/dev/null || true
      wait "$presser" 2>/dev/null || true
      return 2
    fi
    sleep 0.5
  done
  wait "$presser" || return 1
  (($(crashes) == before)) || return 2
}

say "opening the camera"
open_camera
# The first demo is a face that Face Swap can take (the engine refuses a reference without one),
# another person than the camera's astronaut: Grace Hopper (docs/local-service.md, "Demo reference
# images").
choose_reference() {
  "${driver[@]}" --timeout 2 checked "*" "Use Reference 1" >/dev/null 2>&1 && return 0
  drive click "*" "Use Reference 1"
  drive --timeout 30 checked "*" "Use Reference 1"
}
choose_reference
shot camera-open

say "starting Face Swap"
for attempt in 1 2 3; do
  open_camera
  outcome=0
  press_unless_crashed --timeout 240 press "push button" "Start Face Swap" "push button" "Stop" || outcome=$?
  ((outcome == 0)) && break
  absorb_crashes "as Face Swap started (attempt $attempt of 3)"
  ((outcome == 2 && attempt < 3)) || fail "in the window: Face Swap did not go live (the program's log is kept)"
  say "waiting for the reloaded studio to go live again by itself"
  outcome=0
  press_unless_crashed --timeout 180 wait "push button" "Stop" || outcome=$?
  ((outcome == 0)) && break
  absorb_crashes "while the studio restored itself (attempt $attempt of 3)"
  say "the studio did not go live again; opening the camera and starting again"
  drive --timeout 120 wait "*" "Open account for Ada Lovelace"
  choose_reference
done
live_first_frame=$(recorded_frames)
live_began=$(date +%s.%N)
sleep 10

# The swap shows: the virtual camera's newest frame has the reference's face where the camera's
# was (the faces aligned on their landmarks, mirelvanta-face-swap-check). The screenshot follows.
build=$(dirname "$(dirname "$service")")
swap_check="$build/local_service/engine/testing/mirelvanta-face-swap-check"
ring_tool="$build/tools/mirelvanta-ring"
[ -x "$swap_check" ] && [ -x "$ring_tool" ] || fail "the face swap check needs $swap_check and $ring_tool"
curl "${curl_tls[@]}" --fail -o "$work/reference-1.webp" "$origin/demos/portrait-02.webp" ||
  fail "the first demo reference did not load"
swap_shown() {
  "$ring_tool" read --ring "$XDG_RUNTIME_DIR/Mirelvanta/vcam-ring.bin" "$work/ring.nv12" >/dev/null 2>&1 || return 1
  ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt nv12 -s 1280x720 -i "$work/ring.nv12" -frames:v 1 \
    "$work/ring.png" || return 1
  "$swap_check" "$camera_state/frames" "$work/ring.png" "$work/reference-1.webp" >"$work/swap-check.txt" 2>&1
}
checked_from=$SECONDS
deadline=$((SECONDS + 60))
until swap_shown; do
  ((SECONDS < deadline)) || fail "the virtual camera does not show the reference's face: $(cat "$work/swap-check.txt" 2>/dev/null)"
  sleep 1
done
cp "$work/ring.png" "$out/virtual-camera-face-swap.png"
say "face swap check (after $((SECONDS - checked_from)) s): $(cat "$work/swap-check.txt")"
shot live-face-swap

say "switching to Restyle while live"
drive click "radio button" "Restyle"
drive --timeout 60 checked "radio button" "Restyle"
sleep 8
shot live-restyle

say "stopping"
live_last_frame=$(recorded_frames)
live_ended=$(date +%s.%N)
drive --timeout 90 press "push button" "Stop" "push button" "Start Restyle"
shot stopped

kill -TERM "$app_pid"
wait "$app_pid" || fail "the program did not end cleanly: $(tail -5 "$work/app.log")"
# The writer has gone, so the recorder sees the end of its input.
wait_until "the recorder to finish" 60 sh -c "! kill -0 $recorder"
wait "$recorder" || fail "recording the virtual camera failed: $(tail -5 "$work/ffmpeg.log")"
[ -s "$video" ] || fail "the virtual camera delivered nothing"
# Black is luma 16: some frames must be brighter than that for the output to have carried video.
brightest=$(ffprobe -v error -f lavfi -i "movie=$video,signalstats" -show_entries frame_tags=lavfi.signalstats.YAVG \
  -of csv=p=0 | sort -n | tail -1)
awk -v y="${brightest:-0}" 'BEGIN { exit !(y > 24) }' || fail "the virtual camera delivered only black (brightest mean luma ${brightest:-none})"
cp "$work/app.log" "$out/app.log"
# Distinct frames: those that differ from the frame before (the camera repeats the newest frame
# when no new one came).
read -r distinct received < <(awk -F', *' -v from="$live_first_frame" -v to="$live_last_frame" \
  '!/^#/ { n++; if (n > from && n <= to) { seen++; if ($6 != last) changed++ } last = $6 }
   END { print changed + 0, seen + 0 }' "$sums")
live_fps=$(awk -v d="$distinct" -v r="$received" -v a="$live_began" -v b="$live_ended" \
  'BEGIN { s = b - a; if (s <= 0) s = 1; printf "%.1f distinct frames a second (%.1f received a second, %d frames over %.1f s)", d / s, r / s, r, s }')
say "virtual camera while live: $live_fps"
absorb_crashes "later in the journey"
say "crashes of the web view's process absorbed: $absorbed"

echo
echo "The studio journey passed: signed in, camera open, Face Swap live, Restyle live, stopped."
echo "  screenshots:               $out/*.png"
echo "  the virtual camera's video: $video (1280x720, as received)"
echo "  the virtual camera live:     $live_fps"
echo "  the program's log:          $out/app.log"
