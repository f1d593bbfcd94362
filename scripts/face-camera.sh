#!/usr/bin/env bash
# A camera that shows a face, without a kernel module: a private PipeWire daemon and WirePlumber,
# and a GStreamer producer that publishes a looping clip as a PipeWire "Video/Source" node. The
# end-to-end tests and scripts/run.sh use it; docs/linux-camera.md describes it.
#
#   face-camera.sh start STATE_DIR [PICTURE_OR_FRAMES_DIR] [NAME]
#   face-camera.sh daemons STATE_DIR     (PipeWire and WirePlumber only, no camera; also restarts them)
#   face-camera.sh stop STATE_DIR
#   face-camera.sh status STATE_DIR
#
# start runs the daemons inside the caller's D-Bus session (DBUS_SESSION_BUS_ADDRESS; without one
# they run with no bus), with XDG_RUNTIME_DIR a private 0700 folder under STATE_DIR, and returns once
# the node is published. A consumer then reads STATE_DIR/env (KEY=VALUE lines, shell-quoted) to
# reach that daemon: `set -a; . STATE_DIR/env; set +a`.
#
# PICTURE_OR_FRAMES_DIR: a picture (any format ffmpeg reads), from which a clip is made where the
# picture moves a little from frame to frame, or a folder of 1280x720 frames named 00000.png,
# 00001.png, ... played in a loop as they are. Default: the astronaut portrait that
# scripts/sample-images.sh provides. NAME is the node's description (default "FaceCam").
#
# stop stops the producer first (a node that vanishes under a reader can hang it), then WirePlumber
# and PipeWire, each by the PID that start wrote. Works as root in a container without systemd.
set -euo pipefail

usage() {
  echo "usage: face-camera.sh start STATE_DIR [PICTURE_OR_FRAMES_DIR] [NAME] | daemons STATE_DIR | stop STATE_DIR | status STATE_DIR" >&2
  exit 2
}

die() {
  echo "face-camera: $*" >&2
  exit 1
}

# The clip: this many frames, played at this rate, so one loop lasts a second.
CLIP_FRAMES=15
CLIP_RATE=15
WAIT_SECONDS=${FACE_CAMERA_WAIT_SECONDS:-60}

runtime_of() { echo "$1/runtime"; }

# The daemons can outlive the caller (a killed test): they get none of its descriptors beyond the
# standard three, above all not a lock it holds through one (`flock LOCK ctest ...`).
close_inherited_fds() {
  local fd
  for fd in /proc/$$/fd/*; do
    fd=${fd##*/}
    [[ $fd =~ ^[0-9]+$ ]] && ((fd > 2 && fd != 255)) || continue
    eval "exec $fd>&-" 2>/dev/null || true
  done
}

# Polls `$@` until it succeeds, at most WAIT_SECONDS; a guard for a slow machine, not a timing.
wait_until() {
  local what=$1
  shift
  local deadline=$((SECONDS + WAIT_SECONDS))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      echo "face-camera: $what did not come up within ${WAIT_SECONDS}s" >&2
      return 1
    fi
    sleep 0.1
  done
}

alive() {  # PID, the program name it must still carry
  local pid=$1 comm
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  comm=$(cat "/proc/$pid/comm" 2>/dev/null) || return 1
  [ "$comm" = "$2" ]
}

stop_pid() {  # STATE_DIR, name of the pid file, program name
  local file="$1/$2.pid" pid
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  if alive "$pid" "$3"; then
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + 10))
    while alive "$pid" "$3" && ((SECONDS < deadline)); do sleep 0.05; done
    if alive "$pid" "$3"; then
      echo "face-camera: $3 ($pid) ignored SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      while alive "$pid" "$3"; do sleep 0.05; done
    fi
  fi
  rm -f "$file"
}

cmd_stop() {
  local state=$1
  [ -d "$state" ] || return 0
  stop_pid "$state" producer gst-launch-1.0
  stop_pid "$state" wireplumber wireplumber
  stop_pid "$state" pipewire pipewire
  rm -f "$state/env"
}

node_listed() {  # the producer's node is registered with the daemon
  pw-cli ls Node 2>/dev/null | grep -qF "node.name = \"$1\""
}

wireplumber_listed() {
  pw-cli ls Client 2>/dev/null | grep -qi 'application.name = "WirePlumber"'
}

make_clip() {  # picture, folder
  local picture=$1 frames=$2
  mkdir -p "$frames"
  # The face on a plain background, swaying sideways and a little up and down over one loop.
  ffmpeg -nostdin -loglevel error -y -loop 1 -i "$picture" -filter_complex \
    "color=c=0x3c5a78:s=1280x720:r=$CLIP_RATE[bg];[0:v]scale=600:600,format=rgb24[face];[bg][face]overlay=x='340+24*sin(2*PI*n/$CLIP_FRAMES)':y='60+8*cos(2*PI*n/$CLIP_FRAMES)':eval=frame:shortest=0,format=rgb24" \
    -frames:v "$CLIP_FRAMES" -start_number 0 "$frames/%05d.png" ||
    die "cannot make the clip from $picture"
}

cmd_start() {  # STATE_DIR PICTURE_OR_FRAMES_DIR NAME; with mode "daemons", no producer
  local state=$1 source=${2:-} name=${3:-FaceCam} mode=${4:-camera}
  [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9\ ._-]*$ ]] || die "the name may hold letters, digits, spaces, '.', '_' and '-': $name"
  local node_name
  node_name=$(echo "$name" | tr 'A-Z ' 'a-z-')
  for program in pipewire wireplumber pw-cli gst-launch-1.0 ffmpeg; do
    command -v "$program" >/dev/null || die "$program is missing; run scripts/setup.sh"
  done
  gst-inspect-1.0 pipewiresink >/dev/null 2>&1 || die "GStreamer's pipewiresink is missing (Debian package gstreamer1.0-pipewire)"

  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  if [ -s "$state/pipewire.pid" ] && alive "$(cat "$state/pipewire.pid")" pipewire; then
    die "a face camera already runs in $state; stop it first"
  fi

  local frames=""
  if [ "$mode" = daemons ]; then
    :
  elif [ -z "$source" ]; then
    source="$(bash "$(dirname "$0")/sample-images.sh")/astronaut.png" || die "no sample picture"
  fi
  if [ "$mode" = daemons ]; then
    :
  elif [ -d "$source" ]; then
    frames=$(cd "$source" && pwd)
    [ -s "$frames/00000.png" ] || die "$frames has no 00000.png"
  elif [ -f "$source" ]; then
    frames="$state/frames"
    rm -rf "$frames"
    make_clip "$source" "$frames"
  else
    die "no such picture or folder: $source"
  fi

  close_inherited_fds
  local runtime
  runtime=$(runtime_of "$state")
  rm -rf "$runtime"
  mkdir -m 0700 "$runtime"
  export XDG_RUNTIME_DIR="$runtime" PIPEWIRE_RUNTIME_DIR="$runtime"
  # WirePlumber keeps its state (default nodes) here rather than in the caller's home.
  export XDG_STATE_HOME="$state/xdg-state" XDG_CONFIG_HOME="$state/xdg-config"
  mkdir -p "$XDG_STATE_HOME" "$XDG_CONFIG_HOME"
  # No stray PipeWire settings from the caller: these would point the daemons elsewhere.
  unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME

  # On any failure from here on, nothing is left running.
  trap 'cmd_stop "$state"' ERR

  # Standard streams go to files: the caller may read our output through a pipe until it closes.
  pipewire </dev/null >"$state/pipewire.log" 2>&1 &
  echo $! >"$state/pipewire.pid"
  wait_until "pipewire" pw-cli info 0 || { cmd_stop "$state"; die "see $state/pipewire.log"; }

  wireplumber </dev/null >"$state/wireplumber.log" 2>&1 &
  echo $! >"$state/wireplumber.pid"
  wait_until "wireplumber" wireplumber_listed || { cmd_stop "$state"; die "see $state/wireplumber.log"; }

  if [ "$mode" = daemons ]; then
    trap - ERR
    printf 'XDG_RUNTIME_DIR=%q\nPIPEWIRE_RUNTIME_DIR=%q\n' "$runtime" "$runtime" >"$state/env.part"
    mv "$state/env.part" "$state/env"
    echo "face-camera: PipeWire and WirePlumber run; env in $state/env"
    return 0
  fi

  # An explicit format (no consumer gets frames without one), RGBx (I420 shifts colours through the
  # converter), videorate and queue right before the sink; exec, so the PID is gst-launch's.
  # Not mode=provide: that makes the sink drive its graph, and after a web process reading it was
  # killed its pool was seen to run dry for good (the next consumer got a few frames, then none).
  # As a plain output it is woken by the daemon's driver.
  bash -c 'exec gst-launch-1.0 -q multifilesrc location="$0/%05d.png" loop=true \
      caps="image/png,framerate=$1/1" ! pngdec ! videoconvert ! videoscale ! videorate \
      ! video/x-raw,format=RGBx,width=1280,height=720,framerate=30/1 ! queue \
      ! pipewiresink client-name="$2" \
        stream-properties="props,media.class=Video/Source,media.role=Camera,node.description=\"$2\",node.name=$3"' \
    "$frames" "$CLIP_RATE" "$name" "$node_name" </dev/null >"$state/producer.log" 2>&1 &
  echo $! >"$state/producer.pid"
  wait_until "the camera node $node_name" node_listed "$node_name" || { cmd_stop "$state"; die "see $state/producer.log"; }
  trap - ERR

  {
    printf 'XDG_RUNTIME_DIR=%q\n' "$runtime"
    printf 'PIPEWIRE_RUNTIME_DIR=%q\n' "$runtime"
    printf 'FACE_CAMERA_NAME=%q\n' "$name"
    printf 'FACE_CAMERA_NODE=%q\n' "$node_name"
  } >"$state/env.part"
  mv "$state/env.part" "$state/env"
  echo "face-camera: \"$name\" is published (node $node_name); env in $state/env"
}

cmd_status() {
  local state=$1
  [ -s "$state/env" ] || { echo "face-camera: not running in $state"; return 1; }
  for p in pipewire:pipewire wireplumber:wireplumber producer:gst-launch-1.0; do
    [ "${p%%:*}" = producer ] && [ ! -e "$state/producer.pid" ] && continue
    alive "$(cat "$state/${p%%:*}.pid" 2>/dev/null)" "${p#*:}" || { echo "face-camera: ${p%%:*} is not running"; return 1; }
  done
  echo "face-camera: running; env in $state/env"
}

(($# >= 2)) || usage
case $1 in
  start) (($# <= 4)) || usage; cmd_start "$2" "${3:-}" "${4:-}" ;;
  daemons) (($# == 2)) || usage; cmd_start "$2" "" "" daemons ;;
  stop) (($# == 2)) || usage; cmd_stop "$2" ;;
  status) (($# == 2)) || usage; cmd_status "$2" ;;
  *) usage ;;
esac
