# shellcheck shell=bash
# The machine's CUPS scheduler, for the capture printer's own tests of its
# system-scheduler mode (tests/testing/printer_test.cpp); the agent's printing
# tests start spoolers of their own (tests/testing/spooler.hpp). The machine's own
# scheduler is used when one runs; otherwise cups_start starts cupsd with
# the system's configuration (it listens on localhost:631 and
# /run/cups/cups.sock only) and cups_stop stops that one again. A scheduler
# that was already running is left alone.
#
# By hand, for development, from the repository root in bash:
#
#   . scripts/lib/cups.sh && cups_start
#   ctest --test-dir build/dev --output-on-failure     # those tests now run
#   cups_stop
#
# The tests make their own queues (lpadmin, which needs root or the lpadmin
# group) and remove them again. A test process that ends without running
# its destructors (a death test's child leaves by _Exit) cannot: queues of
# the fixture's default name, kelbix-test-<pid>-..., whose process is gone
# are removed at start and stop, as the fixture itself does when it makes
# a queue. Nothing is exported.
#
# cupsd runs in the foreground (-f) as a child of this shell, so that its pid
# is the one we hold and no other scheduler is ever stopped by mistake. Its
# own log stays in /var/log/cups/; what it prints while starting goes to
# build/cups/cupsd.log. Without systemd, Debian's package does not start it
# (policy-rc.d refuses), and it is not socket-activated, so its idle exit
# timeout does not apply.

_kelbix_cups_base="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/cups"
_kelbix_cups_start_timeout=30
_kelbix_cups_stop_timeout=30

_cups_log() { echo "cups: $*" >&2; }

# lpstat -r exits 0 either way; only its words tell, in the C locale.
_cups_running() { LC_ALL=C lpstat -r 2>/dev/null | grep -qx 'scheduler is running'; }

_cups_launch() {
  mkdir -p "$_kelbix_cups_base"
  cupsd -f >"$_kelbix_cups_base/cupsd.log" 2>&1 </dev/null &
  _kelbix_cups_pid=$!
}

_cups_await() {
  local deadline=$((SECONDS + _kelbix_cups_start_timeout))
  until _cups_running; do
    if ! kill -0 "$_kelbix_cups_pid" 2>/dev/null; then
      _cups_log "cupsd exited while starting; see $_kelbix_cups_base/cupsd.log" \
        "and /var/log/cups/error_log"
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      _cups_log "cupsd did not answer within ${_kelbix_cups_start_timeout}s"
      return 1
    fi
    sleep 0.1
  done
}

# /proc rather than kill -0, which fails for a live process of another user.
_cups_prune() {
  local queue
  for queue in $(LC_ALL=C lpstat -e 2>/dev/null); do
    [[ $queue =~ ^kelbix-test-([0-9]+)-[0-9]+-[0-9a-f]+$ ]] || continue
    [ -d "/proc/${BASH_REMATCH[1]}" ] && continue
    lpadmin -x "$queue" 2>/dev/null || _cups_log "could not remove the queue $queue"
  done
}

cups_start() {
  if [ -n "${_kelbix_cups_in_use:-}" ]; then
    _cups_log "already started"
    return 1
  fi
  if _cups_running; then
    _kelbix_cups_in_use=1
    _cups_prune
    echo "cups ready (the scheduler that was already running)"
    return 0
  fi
  if ! command -v cupsd >/dev/null; then
    _cups_log "cupsd is not installed (package cups)"
    return 1
  fi
  _cups_launch
  _kelbix_cups_in_use=1
  if ! _cups_await; then
    cups_stop
    return 1
  fi
  _cups_prune
  echo "cups ready (cupsd pid $_kelbix_cups_pid)"
}

# Stops only the cupsd that cups_start started: SIGTERM, and SIGKILL when it
# has not exited in time.
cups_stop() {
  [ -n "${_kelbix_cups_in_use:-}" ] || return 0
  _kelbix_cups_in_use=
  _cups_prune
  [ -n "${_kelbix_cups_pid:-}" ] || return 0
  local pid=$_kelbix_cups_pid deadline=$((SECONDS + _kelbix_cups_stop_timeout))
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    _cups_log "cupsd did not stop within ${_kelbix_cups_stop_timeout}s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  _kelbix_cups_pid=
  echo "cups stopped"
}
