#!/bin/sh
# Stands in for Syncthing beside the session test. "generate" writes the
# smallest configuration the agent accepts once the file "gate" exists in
# $PELMOR_STANDIN_DIR, leaving "generating" there while it waits; "serve"
# writes its start time in nanoseconds, then ends at once, or lives on
# when the file "live" exists.
dir="$PELMOR_STANDIN_DIR"
case "$1" in
generate)
  : >"$dir/generating"
  while [ ! -e "$dir/gate" ]; do sleep 0.02; done
  printf '<configuration><gui><apikey></apikey></gui></configuration>' >"$3/config.xml"
  ;;
serve)
  date +%s%N >>"$dir/starts"
  # The shell itself lives on, so that its command line names the home.
  if [ -e "$dir/live" ]; then while :; do sleep 1; done; fi
  exit 3
  ;;
esac
