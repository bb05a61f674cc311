#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs of `dover -r` under wine on a library of a few thousand members,
# ended at random moments by SIGKILL of the wine process (as TerminateProcess
# ends a process), by SIGHUP and SIGTERM (as a closed terminal and kill end
# it; wine ends the process at once on either) and by SIGINT, which wine
# delivers as the console's Ctrl-C event. Every run leaves the old library
# or the whole new one, and no temporary file: the system removes it when
# the process ends, or the run removes it on Ctrl-C.
#
# Then the same, with the library held open by another program that shares
# it for reading and writing but not for deletion (hold_open), which
# Windows will not let a file be renamed over: an undisturbed run rewrites
# the library in place and says so on standard error; a run ended while it
# rewrites keeps the whole new library in its temporary file; Ctrl-C waits
# until the library is whole.
#
# Driven from the host, since a program under wine can neither signal
# another process nor, without a console, send it a Ctrl-C event.
#
#   killed_runs.sh WINE_RUN DOVER_EXE MAKE_LIBRARY_EXE HOLD_OPEN_EXE [RUNS]
set -u
wine_run=$1 dover=$2 make_library=$3 hold_open=$4 runs=${5:-8}
folder=$(mktemp -d)
holder=
trap '[ -n "$holder" ] && kill "$holder" 2> /dev/null; rm -rf "$folder"' EXIT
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

# The milliseconds that an undisturbed run takes (wine's start included);
# its standard error and status must be those given.
undisturbed_run() {
  local expected_err=$1 start took status
  start=$(date +%s%N)
  "$wine_run" "$dover" -r lib.a new.o > out.txt 2> err.txt
  status=$?
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  [ "$status" = 0 ] || fail "an undisturbed run ended with status $status"
  [ "$(tr -d '\r' < err.txt)" = "$expected_err" ] || fail "an undisturbed run said: $(cat err.txt)"
  [ ! -s out.txt ] || fail "an undisturbed run printed: $(cat out.txt)"
  cmp -s lib.a new.a || fail "an undisturbed run did not write the new library"
  echo "$took"
}

# Runs ended by each signal after a random part of TOOK milliseconds. A
# temporary file may be left only where HELD: after a kill in the middle of
# the rewrite in place, holding the whole new library.
killed_runs() {
  local took=$1 held=$2 signal run delay pid status what left
  for signal in KILL INT HUP TERM; do
    for ((run = 0; run < runs; ++run)); do
      cp old.a lib.a  # into the same file, which the holder keeps open
      delay=$(( RANDOM % took ))
      "$wine_run" "$dover" -r lib.a new.o > out.txt 2>&1 &
      pid=$!
      sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
      kill -s "$signal" "$pid" 2> /dev/null
      # A run that does not end within ten seconds and three times its
      # undisturbed time hangs: a signal that comes while the program is
      # still starting may leave it to finish its work first, which takes
      # longer on a loaded machine.
      for ((tenths = 0; tenths < 100 + took * 3 / 100; ++tenths)); do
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
      local kept=
      for left in .lib.a.*; do
        [ -e "$left" ] || continue
        if [ "$held" = held ] && [ "$signal" != INT ] && cmp -s "$left" new.a; then
          kept=$left
        else
          echo "$what: left behind $left" >&2
          cat out.txt >&2
          failures=$((failures + 1))
        fi
        rm -f "$left"
      done
      if ! cmp -s lib.a old.a && ! cmp -s lib.a new.a && [ -z "$kept" ]; then
        echo "$what: the library is neither the old one nor the new one, and no whole copy was kept" >&2
        failures=$((failures + 1))
      fi
    done
  done
}

"$wine_run" "$make_library" . 3000 || fail "make_library"
cp lib.a old.a
"$wine_run" "$dover" -r lib.a new.o || fail "making the new library"
mv lib.a new.a

failures=0
cp old.a lib.a
old_file=$(stat -c %i lib.a)
took=$(undisturbed_run "") || exit 1
# A library rewritten in place could be left half written by a kill.
[ "$(stat -c %i lib.a)" != "$old_file" ] || fail "the library was rewritten in place, not replaced"
echo "an undisturbed run takes $took ms"
killed_runs "$took" free

# The library held open by another program from here on.
cp old.a lib.a
"$wine_run" "$hold_open" lib.a 3600 > held.txt &
holder=$!
for ((tenths = 0; tenths < 300; ++tenths)); do
  grep -q held held.txt 2> /dev/null && break
  sleep 0.1
done
grep -q held held.txt || fail "hold_open did not open the library"
took=$(undisturbed_run "dover: lib.a is held open by another program; it was rewritten in place") || exit 1
echo "an undisturbed run on a library held open takes $took ms"
killed_runs "$took" held

[ "$failures" = 0 ] || fail "$failures of $((8 * runs)) runs"
echo "$((8 * runs)) runs ended at random moments left the old or the new library, or kept the new one whole"
