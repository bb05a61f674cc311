#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Libraries reached through symbolic links, under wine, with the links made
# on the host (a program under wine cannot make one): a run updates the file
# that a link leads to and keeps the link, and a link that leads nowhere has
# its file created, as on Linux. Each library must hold the bytes that the
# same run makes of a plain file, and each run must end 0 without a word.
#
#   links.sh WINE_RUN DOVER_EXE MAKE_LIBRARY_EXE
set -u
wine_run=$1 dover=$2 make_library=$3
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
export SOURCE_DATE_EPOCH=1000000000  # the same library from every run

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Runs dover with the arguments given; a run must end 0 and print nothing.
quiet_run() {
  local out status
  out=$("$wine_run" "$dover" "$@" 2>&1)
  status=$?
  [ "$status" = 0 ] && [ -z "$out" ] || fail "dover $*: status $status, printed: $out"
}

# LINK must still be a link to TARGET, and TARGET must hold the bytes of EXPECTED.
check_link() {
  local link=$1 target=$2 expected=$3
  [ -L "$link" ] && [ "$(readlink "$link")" = "$target" ] || fail "$link is no longer a link to $target"
  cmp -s "$target" "$expected" || fail "$target is not the library that a plain file becomes"
}

"$wine_run" "$make_library" . 20 > /dev/null || { echo "FAILED: make_library" >&2; exit 1; }
mkdir real
cp lib.a real/lib.a
cp lib.a plain.a
quiet_run -r plain.a new.o
quiet_run -c plain-new.a new.o

# A link to a library in another folder, and a link in the same folder.
ln -s real/lib.a linked.a
quiet_run -r linked.a new.o
check_link linked.a real/lib.a plain.a
cp lib.a same.a
ln -s same.a beside.a
quiet_run -r beside.a new.o
check_link beside.a same.a plain.a

# A link that leads nowhere: its file is created through it.
ln -s real/made.a dangling.a
quiet_run -c dangling.a new.o
check_link dangling.a real/made.a plain-new.a

# No temporary file is left anywhere.
left=$(find . -name '.*.a.*')
[ -z "$left" ] || fail "left behind: $left"

[ "$failures" = 0 ] || { echo "FAILED: $failures checks" >&2; exit 1; }
echo "libraries reached through links were updated through them, and the links kept"
