#!/usr/bin/env bash
# Runs "blat" on the graf1/graf3 fixtures under a private Xvfb display: each
# match window must appear under its name and the run must finish once a key
# has been pressed in every window.
# Usage: display_test.sh QUELLAM FIXTURES
set -euo pipefail
quellam=$1
fixtures=$2

work=$(mktemp -d)
xvfb_pid=
run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp "$fixtures"/graf1.* "$fixtures"/graf3.* "$work"/
cd "$work"
cp graf1.sift 0000.sift; cp graf1.aff 0000.aff
cp graf3.sift 0001.sift; cp graf3.aff 0001.aff
"$quellam" mtch > mtch.log 2>&1 || { cat mtch.log; exit 1; }

# Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3> display.txt 2> xvfb.log &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s display.txt ] && break; sleep 0.1; done
[ -s display.txt ] || { echo "Xvfb did not start"; cat xvfb.log; exit 1; }
export DISPLAY=":$(head -n 1 display.txt)"

"$quellam" blat > blat.log 2>&1 < /dev/null &
run_pid=$!

press_key_in() {
  local name=$1 window=
  for _ in $(seq 1 300); do
    window=$(xdotool search --name "^${name}\$" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    kill -0 "$run_pid" 2>/dev/null || { echo "run ended before window $name"; cat blat.log; exit 1; }
    sleep 0.1
  done
  [ -n "$window" ] || { echo "window $name never appeared"; cat blat.log; exit 1; }
  echo "window $name appeared"
  sleep 0.3
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  xdotool key --window "$window" space
}

press_key_in "graf3.png"
press_key_in "Vector_Matchings"

for _ in $(seq 1 300); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$run_pid" 2>/dev/null; then echo "run did not finish after the keys"; cat blat.log; exit 1; fi
set +e
wait "$run_pid"
rc=$?
set -e
run_pid=
cat blat.log
[ "$rc" -eq 0 ] || { echo "blat exited with $rc"; exit 1; }
grep -q "graf" matchings.txt || { echo "matchings.txt lacks the pair"; exit 1; }
echo "display test passed"
