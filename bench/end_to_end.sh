#!/usr/bin/env bash
# End-to-end speed of `veltrane-cli analyze` on generated working folders of two-minute
# recordings (16-bit mono), analysed as one folder per case:
#   on the air   the QTC sender (a CQ call and a series of ten lines at 24-33 WPM) with two or
#                three other stations 150-900 Hz away (18-36 WPM, 6-20 dB weaker or 6-12 dB
#                stronger, calling CQ and giving reports) and band noise: white noise at 14-24 dB
#                SNR and the faint keying of five distant stations 18-26 dB below the sender, so
#                the tone search finds its full list of tones on most recordings;
#   one station  the QTC sender alone in the same noise.
# Each case runs at every sample rate asked for. Per case it prints the medians over the runs
# of: audio seconds, wall seconds, real-time factor (audio seconds per wall second), CPU
# seconds (user + system) and cores used (CPU / wall), the candidates and tones decoded per
# recording, and the peak resident memory beside its bound (twice the largest recording's
# samples as 32-bit floats, plus 64 MiB).
#
# Usage: bench/end_to_end.sh [--build-dir DIR] [--recordings N] [--rates "44100 8000"]
#                            [--runs N] [--threads N] [--folders DIR] [--cli PROGRAM] [--keep]
#   --build-dir DIR   a CMake build folder (default: the "release" preset's, configured when needed)
#   --recordings N    recordings per folder (default 20)
#   --rates LIST      sample rates, Hz (default "44100 8000")
#   --runs N          analyses per case; medians are printed (default 3)
#   --threads N       passed to veltrane-cli analyze (default: its own, all cores)
#   --folders DIR     generate the folders there, or reuse them when already generated alike
#   --cli PROGRAM     measure this veltrane-cli (e.g. an earlier build) instead of the build folder's
#   --keep            keep the generated folders and the last results and print where they are
#   --generate-only   only generate the folders ({air,one}_RATE in --folders DIR), analyse nothing
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=""
count=20
rates="44100 8000"
runs=3
threads=""
folders=""
cli_program=""
keep=false
generate_only=false
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --recordings) count="$2"; shift 2 ;;
    --rates) rates="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --folders) folders="$2"; shift 2 ;;
    --cli) cli_program="$2"; shift 2 ;;
    --keep) keep=true; shift ;;
    --generate-only) generate_only=true; shift ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build_dir" ]; then
  cmake --preset release >/dev/null
  build_dir=build/release
fi
synth="$build_dir/tools/synth/veltrane-synth"
if [ -n "$cli_program" ]; then
  cmake --build "$build_dir" --target veltrane-synth >/dev/null
  cli=$cli_program
else
  cmake --build "$build_dir" --target veltrane-cli veltrane-synth >/dev/null
  cli="$build_dir/apps/veltrane-cli/veltrane-cli"
fi

work=$(mktemp -d)
if $keep; then echo "Results kept in $work"; else trap 'rm -rf "$work"' EXIT; fi
if [ -z "$folders" ]; then
  if $generate_only; then echo "--generate-only needs --folders DIR" >&2; exit 2; fi
  folders="$work/folders"
fi
mkdir -p "$folders"
if $keep; then echo "Recordings kept in $folders"; fi

duration_sec=120
calls=(DL5ABC OK1XYZ G4ABC F5XYZ I2ABC SP9XYZ HA1ABC S51XYZ EA3ABC PA0XYZ OE1ABC 9A2XY ES5ABC
       UA3XYZ ON5ABC DK7XY OZ1ABC LA9XYZ EI7XY YU1ABC)
senders=(N4XYZ K5ABC JA1XYZ VK2XY W1AB PY2XYZ K3ZZ VE3XYZ W6XYZ N2XYZ)
others=(DL1AAA OH2XYZ SM5ABC HB9XY LY2AB G3XYZ OK2ABC YO3XYZ CT1ABC LZ1AB UR5XYZ DJ2AB)

# A neighbour's text: CQ calls or reports, repeated well past two minutes (the generator cuts
# what would run beyond the end of the file).
neighbour_text() {
  local call=$1 kind=$2 text="" r
  for ((r = 0; r < 14; r++)); do
    if [ "$kind" -eq 0 ]; then
      text+="CQ TEST $call $call TEST "
    else
      text+="${others[$(((r * 5 + kind) % ${#others[@]}))]} 5NN $((101 + (r * 37 + kind * 11) % 800)) TU $call "
    fi
  done
  echo "${text% }"
}

# The tone of neighbour k of recording i: 150-900 Hz from the sender's, above or below,
# inside 330-1370 Hz.
neighbour_tone() {
  local tone=$1 i=$2 k=$3
  local offset=$((150 + (i * 131 + k * 277) % 751))
  local below=$((tone - offset)) above=$((tone + offset))
  if (((i + k) % 2 == 0)) && ((above <= 1370)); then echo "$above"; return; fi
  if ((below >= 330)); then echo "$below"; return; fi
  if ((above <= 1370)); then echo "$above"; return; fi
  echo $((tone + 150 + offset % 300))
}

generate() {
  local folder=$1 rate=$2 kind=$3
  local stamp
  stamp="$kind rate=$rate recordings=$count duration=$duration_sec synth=$(cksum < "$synth")"
  stamp+=" generator=$(declare -f generate neighbour_text neighbour_tone | cksum)"
  stamp+=" names=$(echo "${calls[*]} ${senders[*]} ${others[*]}" | cksum)"
  if [ -f "$folder/.generated" ] && [ "$(cat "$folder/.generated")" = "$stamp" ]; then return; fi
  rm -rf "$folder"
  mkdir -p "$folder"
  local i k
  for ((i = 0; i < count; i++)); do
    local minute=$((10 + i * 3))
    local name
    name=$(printf '240810_%02d%02d00.wav' $((14 + minute / 60)) $((minute % 60)))
    local sender=${senders[$((i % ${#senders[@]}))]}
    local text="CQ TEST $sender QTC $((i + 1))/10"
    for ((k = 0; k < 10; k++)); do
      local call=${calls[$(((i * 7 + k * 3) % ${#calls[@]}))]}
      text+=" $(printf '%02d%02d' $((12 + k / 6)) $(((k * 7 + i) % 60))) $call $((17 + (i * 31 + k * 53) % 900))"
    done
    text+=" TU"
    local wpm=$((24 + i % 10)) tone=$((550 + (i * 37) % 300)) snr=$((14 + i % 11))
    local args=(--wpm "$wpm" --tone "$tone" --jitter 0.05 --seed $((i + 1)) --rate "$rate"
                --bits 16 --channels 1 --amplitude 0.05 --lead 1.0)
    # First pass (the sender alone, silent): where its last word ends; second pass: the file,
    # with silence up to exactly two minutes.
    local last_end tail_sec
    last_end=$("$synth" "$text" -o "$folder/probe.wav" "${args[@]}" --no-noise --tail 0 | awk 'END { print $3 }')
    tail_sec=$(awk -v end="$last_end" -v total="$duration_sec" 'BEGIN { printf "%.6f", total - end }')
    if awk -v t="$tail_sec" 'BEGIN { exit !(t < 0) }'; then
      echo "recording $name would last longer than $duration_sec s" >&2
      exit 1
    fi
    local extra=() used=("$tone")
    if [ "$kind" = air ]; then
      local stations=$((i % 3 == 0 ? 2 : 3))
      for ((k = 0; k < stations; k++)); do
        local other=${others[$(((i * 3 + k * 5) % ${#others[@]}))]}
        local other_wpm=$((18 + (i * 5 + k * 7) % 19))
        if ((other_wpm == wpm)); then other_wpm=$((other_wpm + 3)); fi
        local level=$((-(6 + (i * 7 + k * 5) % 15)))
        if (((i + k) % 3 == 0)); then level=$((6 + (i + k) % 7)); fi
        used+=("$(neighbour_tone "$tone" "$i" "$k")")
        extra+=(--neighbour "${used[-1]}:$other_wpm:$level:$(((i * 3 + k * 7) % 20)):$(neighbour_text "$other" $(((i + k) % 3)))")
      done
      for ((k = 0; k < 5; k++)); do
        local faint=$((340 + (i * 53 + k * 211) % 1020)) near=true
        while $near; do
          near=false
          for other_tone in "${used[@]}"; do
            if ((faint > other_tone - 60 && faint < other_tone + 60)); then near=true; fi
          done
          if $near; then faint=$((340 + (faint - 340 + 97) % 1020)); fi
        done
        used+=("$faint")
        extra+=(--neighbour "$faint:$((16 + (i + k * 3) % 20)):$((-(18 + (i + k * 5) % 9))):$((k * 4)):$(neighbour_text "${others[$(((i + k * 7) % ${#others[@]}))]}" $((k % 3)))")
      done
    fi
    "$synth" "$text" -o "$folder/$name" "${args[@]}" --snr-db "$snr" --tail "$tail_sec" "${extra[@]}" --quiet
  done
  rm -f "$folder/probe.wav"
  echo "$stamp" > "$folder/.generated"
}

echo "Generating $count recordings of ${duration_sec} s per case and rate ..."
cases=()
for rate in $rates; do
  for kind in air one; do
    generate "$folders/${kind}_$rate" "$rate" "$kind"
    cases+=("$folders/${kind}_$rate")
  done
done

if $generate_only; then exit 0; fi

echo "Analysing, $runs runs per case${threads:+, --threads $threads} ..."
python3 - "$cli" "$work/results" "$runs" "$threads" "${cases[@]}" <<'EOF'
import csv, json, os, pathlib, shutil, statistics, subprocess, sys, time, wave
cli, results, runs, threads = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print("%-12s %6s %8s %7s %7s %7s %6s %9s %8s %9s %9s" % (
    "case", "rate", "audio_s", "wall_s", "speed", "cpu_s", "cores", "cand/rec", "tones/rec",
    "peak_MiB", "bound_MiB"))
for folder in map(pathlib.Path, sys.argv[5:]):
    kind, rate = folder.name.split("_")
    audio, largest = 0.0, 0
    for path in sorted(folder.glob("*.wav")):
        with wave.open(str(path)) as w:
            audio += w.getnframes() / w.getframerate()
            largest = max(largest, w.getnframes() * w.getnchannels())
    command = [cli, "analyze", str(folder), "--output", str(results), "--plain"]
    if threads:
        command += ["--threads", threads]
    walls, cpus, peaks = [], [], []
    log = results.parent / "analyze.log"
    for _ in range(runs):
        shutil.rmtree(results, ignore_errors=True)
        start = time.monotonic()
        with open(log, "w") as output:
            child = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT)
            # Reaped here, not by subprocess, for this run's own CPU time and peak memory.
            _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("veltrane-cli failed (%d): %s" % (os.waitstatus_to_exitcode(status),
                                                       log.read_text().strip()))
        walls.append(wall)
        cpus.append(usage.ru_utime + usage.ru_stime)
        peaks.append(usage.ru_maxrss / 1024.0)
    with open(results / "audio_diagnostics.csv", newline="", encoding="utf-8-sig") as f:
        candidates = sum(1 for _ in csv.DictReader(f))
    decoded = json.loads((results / "qtc_decode.json").read_text(encoding="utf-8"))
    tones = [len(r["diagnostics"].get("tone_candidates_hz", [])) for r in decoded]
    wall = statistics.median(walls)
    cpu = statistics.median(cpus)
    peak = statistics.median(peaks)
    name = {"air": "on the air", "one": "one station"}[kind]
    print("%-12s %6s %8.1f %7.2f %6.0fx %7.2f %6.2f %9.1f %9.1f %8.1f %9.1f" % (
        name, rate, audio, wall, audio / wall, cpu, cpu / wall, candidates / len(decoded),
        statistics.mean(tones), peak, 2 * largest * 4 / 2**20 + 64))
EOF
