#!/usr/bin/env bash
# Runs the Windows sound test program under Wine with a private PulseAudio server: one null sink,
# reachable only through a socket in a temporary folder (Wine's sound driver finds it through
# PULSE_SERVER), and a recording of that sink's monitor into a raw file (16-bit mono, 48 kHz)
# whose Windows path the test reads from VELTRANE_TEST_CAPTURE. Nothing here talks to a sound
# server of the machine. Without pulseaudio and parec the test program runs alone and skips.
# Usage: windows_sound_capture.sh TEST.exe [gtest arguments...]
# VELTRANE_KEEP_CAPTURE=FILE keeps the recording of the sink there, for a look at a failure.
set -euo pipefail
program=$1
shift
if ! command -v pulseaudio >/dev/null || ! command -v parec >/dev/null; then
  echo "pulseaudio or parec is not installed (packages pulseaudio, pulseaudio-utils)"
  exec wine "$program" "$@"
fi
# Windows runs its sound threads at a raised priority; under Wine they are ordinary threads, and
# on a machine busy with builds they fall behind and the sound breaks up. The server, its
# recorder and the program therefore run with a real-time priority where that is allowed.
if [ -z "${VELTRANE_SOUND_PRIORITY:-}" ] && chrt -r 1 true 2>/dev/null; then
  VELTRANE_SOUND_PRIORITY=1 exec chrt -r 1 bash "$0" "$program" "$@"
fi
dir=$(mktemp -d)
server_pid="" recorder_pid=""
cleanup() {
  [ -z "$recorder_pid" ] || kill "$recorder_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null || true
  [ -n "${VELTRANE_KEEP_CAPTURE:-}" ] && cp "$dir/capture.raw" "$VELTRANE_KEEP_CAPTURE"
  rm -rf "$dir"
}
trap cleanup EXIT
cat >"$dir/server.pa" <<PA
load-module module-null-sink sink_name=veltrane_test rate=48000 channels=1 format=s16le
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
PA
# Only the modules above; the server ends itself should this script die without ending it.
env HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" PULSE_RUNTIME_PATH="$dir" \
  PULSE_STATE_PATH="$dir" pulseaudio -n --daemonize=yes --use-pid-file=yes --exit-idle-time=30 \
  --disable-shm=yes --log-target=file:"$dir/server.log" --file="$dir/server.pa" ||
  { echo "the private sound server did not start"; cat "$dir/server.log"; exit 1; }
server_pid=$(cat "$dir/pid")
export PULSE_SERVER=unix:$dir/native
parec --device=veltrane_test.monitor --format=s16le --rate=48000 --channels=1 --raw \
  --latency-msec=5 >"$dir/capture.raw" 2>"$dir/parec.log" &
recorder_pid=$!
VELTRANE_TEST_CAPTURE=$(winepath -w "$dir/capture.raw")
export VELTRANE_TEST_CAPTURE
status=0
wine "$program" "$@" || status=$?
# Once more with the sound driver pointed at a server that is not there: no device at all.
PULSE_SERVER=unix:$dir/no-server VELTRANE_TEST_NO_SOUND_DEVICE=1 \
  wine "$program" --gtest_filter='*WithoutASoundDevice*' 2>/dev/null || status=$?
exit $status
