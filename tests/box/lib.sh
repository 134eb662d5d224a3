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
#   equals A B, ends_with FILE PART, system_started
#                            conditions for checks
# and, for the stories that install the agent, its log, its kelbix.conf, the
# cloud simulator's counters and requests to the agent's queues (below).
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

equals() {
  [ "$1" = "$2" ] || {
    echo "'$1' is not '$2'"
    return 1
  }
}

# $1 ends with the bytes of the file $2.
ends_with() {
  local size
  size=$(stat -c %s "$2")
  [ "$(stat -c %s "$1")" -ge "$size" ] &&
    cmp -s <(tail -c "$size" "$1") "$2"
}

# Booting is done but for the story itself, a job of multi-user.target until
# it ends (the targets wait for it): no other start job runs.
system_started() {
  local jobs
  jobs=$(systemctl list-jobs --no-legend | awk '$4 == "running" && $2 != "bottle-run.service"')
  [ -z "$jobs" ] || {
    echo "$jobs"
    return 1
  }
}

# --- the agent on the box, for the stories that install its package --------
# The tools (kelbix-cloud-sim, kelbix-request) are in KELBIX_BOX_TOOLS; the
# broker is the box's own, the cloud simulator listens on the loopback.

tools=${KELBIX_BOX_TOOLS:-}
broker_url=amqp://guest:guest@127.0.0.1:5672/
cloud_port=8180
cloud=http://127.0.0.1:$cloud_port
state=/var/lib/kelbix
export DEBIAN_FRONTEND=noninteractive

agent_log() { journalctl -q -o cat -t kelbix --no-pager 2>/dev/null; }
agent_said() { agent_log | grep -qF -- "$1"; }
agent_said_times() { agent_log | grep -cF -- "$1"; }
conf_value() { sed -n "s/^$1=//p" "$state/kelbix.conf" 2>/dev/null | tr -d '"'; }
has_conf_value() { [ -n "$(conf_value "$1")" ]; }
cloud_count() {
  curl -fsS "$cloud/backoffice/state" | grep -o "\"$1\":[0-9]*" | cut -d: -f2
}
ask() { "$tools/kelbix-request" --url "$broker_url" --timeout 60 "$@"; }
# queue_status QUEUE: a printer's status reply; queue_state_is QUEUE STATE:
# whether it says STATE; queue_status_has QUEUE TEXT...: whether it holds
# every TEXT (else it is shown).
queue_status() { ask --queue "$1" --type status --body ""; }
queue_state_is() { queue_status_has "$1" "\"state\":\"$2\""; }
queue_status_has() {
  local reply text
  reply=$(queue_status "$1") || return
  shift
  for text in "$@"; do
    case $reply in
      *"$text"*) ;;
      *) echo "$reply"; return 1 ;;
    esac
  done
}
service_pid() { systemctl show -p MainPID --value kelbix.service; }
is_ready() { [ "$(systemctl is-active kelbix.service)" = active ]; }
# The box goes online: the address its connectivity check pings appears.
online() {
  ip link show kx0 >/dev/null 2>&1 || ip link add kx0 type dummy
  ip addr replace 10.99.0.1/24 dev kx0 && ip link set kx0 up
}

box_summary() {
  echo "$_box_passed passed, $_box_failed failed"
  [ "$_box_failed" -eq 0 ] && [ "$_box_passed" -gt 0 ]
}

# shellcheck source=gadget.sh
. "$BOX_DIR/gadget.sh"
