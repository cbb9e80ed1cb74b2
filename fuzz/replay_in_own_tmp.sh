#!/bin/sh
# Runs a replay with a temporary folder of its own and fails if the replay
# leaves anything in it: a fuzz target that leaks a folder per run would
# otherwise fill /tmp on every test run.
tmp=$(mktemp -d) || exit 1
TMPDIR=$tmp "$@"
status=$?
left=$(ls -A "$tmp")
rm -rf "$tmp"
[ "$status" -eq 0 ] || exit "$status"
if [ -n "$left" ]; then
  echo "left behind in the temporary folder: $left" >&2
  exit 1
fi
