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

# Xvfb picks a free display number and writes it to fd 3. Without -noreset
# it resets whenever its last client leaves: each window search below that
# ends before the run has connected would reset it, and the run could find no
# display.
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3> display.txt 2> xvfb.log &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s display.txt ] && break; sleep 0.1; done
[ -s display.txt ] || { echo "Xvfb did not start"; cat xvfb.log; exit 1; }
export DISPLAY=":$(head -n 1 display.txt)"

"$quellam" blat > blat.log 2>&1 < /dev/null &
run_pid=$!

find_window() {
  xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true
}

# Waits for window NAME, then presses a key in it until DONE (a command)
# holds. A key sent before the window listens is lost, so it is sent again,
# slowly enough that a slow run is never given two.
press_key_until() {
  local name=$1 done=$2 window=
  for _ in $(seq 1 300); do
    window=$(find_window "$name")
    [ -n "$window" ] && break
    kill -0 "$run_pid" 2>/dev/null || { echo "run ended before window $name"; cat blat.log; exit 1; }
    sleep 0.1
  done
  [ -n "$window" ] || { echo "window $name never appeared"; cat blat.log; exit 1; }
  echo "window $name appeared"
  sleep 0.3
  for _ in $(seq 1 20); do
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key --window "$window" space 2>/dev/null || true
    for _ in $(seq 1 50); do
      $done && return 0
      sleep 0.1
    done
  done
  echo "window $name did not take the key"; cat blat.log; exit 1
}

second_window_shown() { [ -n "$(find_window Vector_Matchings)" ]; }
run_ended() { ! kill -0 "$run_pid" 2>/dev/null; }

press_key_until "graf3.png" second_window_shown
press_key_until "Vector_Matchings" run_ended

set +e
wait "$run_pid"
rc=$?
set -e
run_pid=
cat blat.log
[ "$rc" -eq 0 ] || { echo "blat exited with $rc"; exit 1; }
grep -q "graf" matchings.txt || { echo "matchings.txt lacks the pair"; exit 1; }
echo "display test passed"
