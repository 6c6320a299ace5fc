#!/usr/bin/env bash
# End-to-end speed of `veltrane-cli analyze`: 20 generated recordings of two minutes each at
# 44.1 kHz (16-bit mono, a CQ call and a QTC series of ten lines at 26-33 WPM, band noise
# at 14-24 dB SNR and timing jitter), analysed as one working folder. Prints the wall time, the
# real-time factor (seconds of audio per second of analysis) and the peak memory of the run.
#
# Usage: bench/end_to_end.sh [--build-dir DIR] [--recordings N] [--keep]
#   --build-dir DIR   a CMake build folder (default: the "release" preset's, configured when needed)
#   --recordings N    number of recordings (default 20)
#   --keep            keep the generated folder and print where it is
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=""
count=20
keep=false
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --recordings) count="$2"; shift 2 ;;
    --keep) keep=true; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build_dir" ]; then
  cmake --preset release >/dev/null
  build_dir=build/release
fi
cmake --build "$build_dir" --target veltrane-cli veltrane-synth >/dev/null
synth="$build_dir/tools/synth/veltrane-synth"
cli="$build_dir/apps/veltrane-cli/veltrane-cli"

work=$(mktemp -d)
if $keep; then echo "Recordings kept in $work"; else trap 'rm -rf "$work"' EXIT; fi
folder="$work/folder"
mkdir "$folder"

duration_sec=120
rate=44100
calls=(DL5ABC OK1XYZ G4ABC F5XYZ I2ABC SP9XYZ HA1ABC S51XYZ EA3ABC PA0XYZ OE1ABC 9A2XY ES5ABC
       UA3XYZ ON5ABC DK7XY OZ1ABC LA9XYZ EI7XY YU1ABC)
senders=(N4XYZ K5ABC JA1XYZ VK2XY W1AB PY2XYZ K3ZZ VE3XYZ W6XYZ N2XYZ)
echo "Generating $count recordings of ${duration_sec} s at $rate Hz ..."
for ((i = 0; i < count; i++)); do
  minute=$((10 + i * 3))
  name=$(printf '240810_%02d%02d00.wav' $((14 + minute / 60)) $((minute % 60)))
  sender=${senders[$((i % ${#senders[@]}))]}
  text="CQ TEST $sender QTC $((i + 1))/10"
  for ((k = 0; k < 10; k++)); do
    call=${calls[$(((i * 7 + k * 3) % ${#calls[@]}))]}
    text+=" $(printf '%02d%02d' $((12 + k / 6)) $(((k * 7 + i) % 60))) $call $((17 + (i * 31 + k * 53) % 900))"
  done
  text+=" TU"
  wpm=$((26 + i % 8))
  tone=$((550 + (i * 37) % 300))
  snr=$((14 + i % 11))
  args=(--wpm "$wpm" --tone "$tone" --snr-db "$snr" --jitter 0.05 --seed $((i + 1)) --rate "$rate"
        --bits 16 --channels 1 --amplitude 0.08 --lead 1.0)
  # First pass: where the last word ends; second pass: silence up to exactly two minutes.
  last_end=$("$synth" "$text" -o "$work/probe.wav" "${args[@]}" --tail 0 | awk 'END { print $3 }')
  tail_sec=$(awk -v end="$last_end" -v total="$duration_sec" 'BEGIN { printf "%.6f", total - end }')
  if awk -v t="$tail_sec" 'BEGIN { exit !(t < 0) }'; then
    echo "recording $name would last longer than $duration_sec s" >&2
    exit 1
  fi
  "$synth" "$text" -o "$folder/$name" "${args[@]}" --tail "$tail_sec" --quiet
done
rm -f "$work/probe.wav"

echo "Analysing ..."
python3 - "$cli" "$folder" "$work/results" <<'EOF'
import resource, subprocess, sys, time, wave, pathlib
cli, folder, results = sys.argv[1:4]
audio = 0.0
for path in sorted(pathlib.Path(folder).glob("*.wav")):
    with wave.open(str(path)) as w:
        audio += w.getnframes() / w.getframerate()
start = time.monotonic()
run = subprocess.run([cli, "analyze", folder, "--output", results, "--plain"],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
wall = time.monotonic() - start
if run.returncode != 0:
    sys.exit("veltrane-cli failed (%d): %s" % (run.returncode, run.stderr.strip()))
peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
blocks = sum(1 for line in run.stdout.splitlines() if line.startswith("    "))
print("audio:        %.1f s in %d recordings" % (audio, blocks))
print("wall time:    %.2f s" % wall)
print("speed:        %.0fx real time" % (audio / wall))
print("peak memory:  %.1f MiB (resident)" % (peak_kib / 1024.0))
EOF
