# shellcheck shell=bash
# Helpers of the stories that run inside the box (scripts/boxtest boots it and
# runs one of them as /bottle/run). A story sources this file, runs checks and
# ends with box_summary, whose status is the story's:
#
#   check NAME CMD...        runs CMD; counts it passed or failed, and shows
#                            its output when it failed
#   wait_for TIMEOUT CMD...  runs CMD every 0.2 s until it succeeds, at most
#                            TIMEOUT seconds
#   box_note TEXT            a line of information (timings, facts)
#   box_uptime, box_since T0 seconds since boot, and since uptime T0
#   box_summary              prints "N passed, N failed"; fails unless every
#                            check passed and there was at least one
#
# The share is mounted at /bottle: BOX_DIR holds these scripts, BOX_OUT is
# where the host finds what the story leaves (its log is kept there already).

BOX_DIR=${BOX_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
BOX_OUT=${BOX_OUT:-/bottle/out}
_box_passed=0
_box_failed=0

# Seconds since the box booted, as the kernel counts them.
box_uptime() { cut -d' ' -f1 /proc/uptime; }

# Seconds since the uptime T0, to a tenth.
box_since() { awk -v t0="$1" '{ printf "%.1f\n", $1 - t0 }' /proc/uptime; }

box_note() { echo "note: $*"; }

check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    _box_passed=$((_box_passed + 1))
    echo "ok   $name"
  else
    _box_failed=$((_box_failed + 1))
    echo "FAIL $name"
    local line
    [ -n "$out" ] && while IFS= read -r line; do echo "     | $line"; done <<<"$out"
  fi
  return 0
}

wait_for() {
  local timeout=$1
  shift
  local deadline=$((SECONDS + timeout))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "gave up after ${timeout}s waiting for: $*" >&2
      return 1
    fi
    sleep 0.2
  done
}

box_summary() {
  echo "$_box_passed passed, $_box_failed failed"
  [ "$_box_failed" -eq 0 ] && [ "$_box_passed" -gt 0 ]
}

# shellcheck source=gadget.sh
. "$BOX_DIR/gadget.sh"
