#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs of `dover -r` under wine on a library of a few thousand members,
# ended at random moments by SIGKILL of the wine process (as TerminateProcess
# ends a process) and by SIGINT, which wine delivers as the console's Ctrl-C
# event: every run leaves the old library or the whole new one, and a run
# ended by Ctrl-C leaves no temporary file. Driven from the host, since a
# program under wine can neither signal another process nor, without a
# console, send it a Ctrl-C event.
#
#   killed_runs.sh WINE_RUN DOVER_EXE MAKE_LIBRARY_EXE [RUNS]
set -u
wine_run=$1 dover=$2 make_library=$3 runs=${4:-24}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
export SOURCE_DATE_EPOCH=1000000000  # the same new library from every run

# Whether the process runs: not yet reaped, and not a zombie (one whose
# first thread has ended while others run still counts).
running() {
  local state
  state=$(ps -o stat= -p "$1") || return 1
  [[ $state != Z* || $state == *l* ]]
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

"$wine_run" "$make_library" . 3000 || fail "make_library"
cp lib.a old.a
old_file=$(stat -c %i lib.a)
start=$(date +%s%N)
"$wine_run" "$dover" -r lib.a new.o || fail "an undisturbed run"
took=$(( ($(date +%s%N) - start) / 1000000 ))  # milliseconds, wine's start included
# A library rewritten in place could be left half written by a kill.
[ "$(stat -c %i lib.a)" != "$old_file" ] || fail "the library was rewritten in place, not replaced"
mv lib.a new.a
echo "an undisturbed run takes $took ms"

failures=0
for signal in KILL INT; do
  for ((run = 0; run < runs; ++run)); do
    cp old.a lib.a
    delay=$(( RANDOM % took ))
    "$wine_run" "$dover" -r lib.a new.o > out.txt 2>&1 &
    pid=$!
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -s "$signal" "$pid" 2> /dev/null
    # A run that does not end within ten seconds hangs.
    for ((tenths = 0; tenths < 100; ++tenths)); do
      running "$pid" || break
      sleep 0.1
    done
    if running "$pid"; then
      echo "SIG$signal after $delay ms: the run did not end" >&2
      failures=$((failures + 1))
      kill -s KILL "$pid"
    fi
    wait "$pid" 2> /dev/null
    status=$?
    what="SIG$signal after $delay ms (status $status)"
    if ! cmp -s lib.a old.a && ! cmp -s lib.a new.a; then
      echo "$what: the library is neither the old one nor the new one" >&2
      failures=$((failures + 1))
    fi
    for left in .lib.a.*; do
      [ -e "$left" ] || continue
      if [ "$signal" = INT ]; then
        echo "$what: left behind $left" >&2
        cat out.txt >&2
        failures=$((failures + 1))
      fi
      rm -f "$left"
    done
  done
done
[ "$failures" = 0 ] || fail "$failures of $((2 * runs)) runs"
echo "$((2 * runs)) runs ended at random moments left the old or the new library"
