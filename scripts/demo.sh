#!/usr/bin/env bash
# Builds the relay and plays a short PioViewer session through it against the
# stand-in solver, printing the transcript ("viewer>" lines are what PioViewer
# sends, the others what the relay answers).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target QuillmereRelay stand_in_solver >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/PioSolver3" "$work/appdata"
cp build/bin/stand_in_solver "$work/PioSolver3/PioSOLVER3.exe"
echo '{"solve": {"duration_ms": 700, "progress_interval_ms": 300}, "tree": {"turn": {"bet": [33, 75, 150], "raise": [60]}, "river_cards": ["As", "9h"]}}' > "$work/PioSolver3/scenario.json"
export LOCALAPPDATA="$work/appdata"

coproc RELAY { build/bin/QuillmereRelay "$work/PioSolver3/PioSOLVER3.exe" 2>/dev/null; }

# Prints what the relay writes until it has been quiet for $1 seconds.
show() {
  local line
  while IFS= read -r -t "$1" line <&"${RELAY[0]}"; do printf '         %s\n' "$line"; done
}
say() {
  printf 'viewer>  %s\n' "$1"
  printf '%s\n' "$1" >&"${RELAY[1]}"
  show "${2:-0.5}"
}
# Sends a line and prints the answer up to its END, however long it takes.
ask() {
  local line
  printf 'viewer>  %s\n' "$1"
  printf '%s\n' "$1" >&"${RELAY[1]}"
  while IFS= read -r -t 300 line <&"${RELAY[0]}"; do
    printf '         %s\n' "$line"
    [ "$line" = END ] && break
  done
}

echo "== start-up banner"
show 1
echo "== END mode, a node block, the node PioViewer shows"
say "set_end_string END"
say "show_node r:0:b99:c:3d"
echo "== a solve: the progress blocks pass through as they come"
say "go 5 seconds" 1.5
echo "== prune commands: a flop node is skipped; on a turn node the relay tests each bet size"
echo "   in a sub-tree solve, locks the winner and lets the solver re-solve below it"
say "show_node r:0"
ask "quill_mere_prune_1size"
say "show_children r:0:b99:c:3d"
ask "quill_mere_prune_1size 60"
ask "quill_mere_prune_2sizes 60"
exec {RELAY[1]}>&-
wait "$RELAY_PID" || true
log=$(cat "$work/PioSolver3/Quill_Mere_logs/"relay_*.txt | tr -d '\r')
echo "== day log (first 30 of $(wc -l <<<"$log") lines)"
head -n 30 <<<"$log"
