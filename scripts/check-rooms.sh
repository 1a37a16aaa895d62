#!/usr/bin/env bash
# Fails when a room of src/ includes a header of a room above it, or of
# another room on its own level. The levels follow the rooms' order in the
# architecture notes; with every include pointing strictly down (or within
# the room), no two rooms can include each other, directly or round about.
#   scripts/check-rooms.sh [SOURCE_DIR]
set -uo pipefail
cd "${1:-$(dirname "$0")/..}"

declare -A level=([records]=0 [parallel]=1 [model]=2 [sequence]=3 [search]=4 [report]=5
                  [driver]=6 [scan]=6 [train]=7 [python]=7)
bad=0
for dir in src/*/; do
  room=$(basename "$dir")
  if [ -z "${level[$room]+set}" ]; then
    echo "check-rooms: src/$room has no level in this script" >&2
    bad=1
    continue
  fi
  while IFS=: read -r file line text; do
    used=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
    [ "$used" = "$room" ] && continue
    if [ -z "${level[$used]+set}" ]; then
      echo "$file:$line: includes \"$used/...\", which is no room" >&2
      bad=1
    elif [ "${level[$used]}" -ge "${level[$room]}" ]; then
      echo "$file:$line: $room includes $used, which is not below it" >&2
      bad=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$dir" --include='*.cpp' --include='*.h')
done
[ $bad -eq 0 ] && echo "check-rooms: every include of src/ points to its own room or one below"
exit $bad
