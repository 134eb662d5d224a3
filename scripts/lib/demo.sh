# shellcheck shell=bash
# The pieces of scripts/demo: a box's whole life on one machine, every
# service real and private to the demo. It runs in network and mount namespaces of
# its own (scripts/demo re-executes itself under unshare), so loopback ports
# and kernel device events are the demo's alone. The spooler, udevd (with its
# own /sys, /run/udev and rules), the stand-in ping and the notify socket are
# the tests' own fixtures, started by kelbix-sandbox (tests/testing/sandbox.hpp),
# which this script drives as a coprocess.
#
# Everything the demo makes lives in one directory, $demo_dir:
#   pids          every process started, one "<pid> <what>" a line
#   netns         the namespace's id, as /proc/<pid>/ns/net names it
#   amqp-url      the broker URI (owner-only: it holds the password)
#   broker/       the RabbitMQ node (scripts/lib/broker.sh, pointed here)
#   printer/      the capture printer's jobs, job-0001.bin, ...
#   tmp/          the sandbox's services: the spooler's configuration, spool
#                 and socket, udevd's rules, the stand-in ping, the notify socket
#   box/          the agent's working directory: .env, kelbix.conf, logs
#   logs/         what the other services print

# shellcheck source=lib/broker.sh
. "$(dirname "${BASH_SOURCE[0]}")/broker.sh"

# Beyond what building and testing need (KELBIX_PACKAGES): curl plays the back
# office, jq shows what the cloud knows, util-linux and mount have unshare,
# nsenter, setsid and mount (the sandbox's udevd mounts its own /sys).
KELBIX_DEMO_PACKAGES=(curl jq util-linux mount)

# The demo's receipt printer: an Epson TM-T20, as its USB ids announce it.
demo_vendor=04b8
demo_product=0e15
demo_printer_port=9100
demo_wait_timeout=30
# The agent asks the cloud every 10 seconds whether the box is attached.
demo_attach_timeout=40
demo_stop_timeout=20

_demo_log() { echo "demo: $*" >&2; }

demo_heading() {
  if [ -t 1 ]; then
    printf '\n\033[1m== %s\033[0m\n' "$*"
  else
    printf '\n== %s\n' "$*"
  fi
}

demo_note() { printf '   %s\n' "$*"; }

# Shows lines indented under a label, with every secret the demo knows
# masked.
demo_show() {
  local label=$1
  demo_mask | sed "s/^/   $label | /"
}

demo_mask() {
  local password=${KELBIX_TEST_BROKER_PASSWORD:-} token line
  token=$(demo_conf_value KELBIX_TOKEN)
  while IFS= read -r line || [ -n "$line" ]; do
    [ -n "$password" ] && line=${line//"$password"/****}
    [ -n "$token" ] && line=${line//"$token"/****}
    printf '%s\n' "$line"
  done
}

# demo_wait_until WHAT TIMEOUT COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; fails, naming WHAT, when TIMEOUT seconds pass first.
demo_wait_until() {
  local what=$1 timeout=$2
  shift 2
  local deadline=$((SECONDS + timeout))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      _demo_log "gave up waiting ${timeout}s for $what"
      return 1
    fi
    sleep 0.1
  done
}

_demo_record() {
  echo "$1 $2" >>"$demo_dir/pids"
}

# demo_spawn NAME LOG COMMAND...: starts COMMAND in a session of its own (a
# closed terminal or Ctrl-C reaches the demo only, which then stops the
# services in order) and records its pid in demo_pid.
demo_spawn() {
  local name=$1 log=$2
  shift 2
  setsid "$@" >"$log" 2>&1 </dev/null &
  demo_pid=$!
  _demo_record "$demo_pid" "$name"
}

# Inside the fresh namespaces: loopback up, and the namespace's id for
# demo_stop_all.
demo_setup_namespace() {
  mkdir -p "$demo_dir"/{logs,tmp,box,printer}
  readlink /proc/self/ns/net >"$demo_dir/netns"
  ip link set lo up
}

# RabbitMQ finds the Erlang port mapper on loopback, or starts one that
# outlives it; this one is ours, in the foreground, so it stops with the demo.
demo_start_broker() {
  demo_spawn epmd "$demo_dir/logs/epmd.log" epmd -address 127.0.0.1
  # shellcheck disable=SC2034  # read by broker.sh
  _kelbix_broker_base=$demo_dir/broker
  broker_start >"$demo_dir/logs/broker-start.log" 2>&1 || {
    cat "$demo_dir/logs/broker-start.log" >&2
    return 1
  }
  (umask 077 && printf '%s\n' "$KELBIX_TEST_AMQP_URL" >"$demo_dir/amqp-url")
  _demo_record "$(cat "$_kelbix_broker_dir/node.pid")" rabbitmq
  local port=${KELBIX_TEST_AMQP_URL##*:}
  demo_note "RabbitMQ node on 127.0.0.1:${port%/}" \
    "(user kelbix, password made up now and never shown)"
}

_demo_first_line() { [ -s "$1" ] && head -n 1 "$1" | grep -q .; }

demo_start_cloud() {
  local out=$demo_dir/logs/cloud-sim.out
  demo_spawn cloud-sim "$out" "$demo_build/tools/cloud-sim/kelbix-cloud-sim" \
    --port 0 --connection-string "$KELBIX_TEST_AMQP_URL"
  demo_wait_until "the cloud simulator" "$demo_wait_timeout" _demo_first_line "$out"
  demo_cloud_url=$(head -n 1 "$out")
  demo_cloud_shown=1
  demo_note "cloud simulator at $demo_cloud_url"
}

# The receipt printer: kelbix-escpos-text keeps every job it is sent.
demo_start_printer() {
  local out=$demo_dir/logs/printer.out
  demo_spawn printer "$out" "$demo_build/tools/escpos-text/kelbix-escpos-text" \
    --listen "$demo_printer_port" --jobs "$demo_dir/printer"
  demo_wait_until "the capture printer" "$demo_wait_timeout" _demo_first_line "$out"
  demo_note "receipt printer listening on $(head -n 1 "$out") (a capture printer)"
}

# The tests' private services, through kelbix-sandbox as a coprocess: the
# spooler with the printer's raw queue, udevd with the rules that dress a
# synthetic event of lo as a peripheral, the stand-in ping and the service
# manager's notify socket. It prints where they are (CUPS_SERVER,
# NOTIFY_SOCKET, KELBIX_SANDBOX_*), which is read here; it stops them on
# SIGTERM or when this script's end of its input closes.
demo_start_sandbox() {
  local line
  coproc DEMO_SANDBOX {
    TMPDIR=$demo_dir/tmp exec setsid "$demo_build/tests/kelbix-sandbox" \
      --raw-queue "$demo_vendor-$demo_product=socket://127.0.0.1:$demo_printer_port" \
      2>"$demo_dir/logs/sandbox.log"
  }
  demo_sandbox_pid=$DEMO_SANDBOX_PID
  demo_sandbox_out=${DEMO_SANDBOX[0]}
  demo_sandbox_in=${DEMO_SANDBOX[1]}
  _demo_record "$demo_sandbox_pid" sandbox
  while IFS= read -r -u "$demo_sandbox_out" line; do
    case $line in
      KELBIX_SANDBOX_READY=1) break ;;
      CUPS_SERVER=* | NOTIFY_SOCKET=* | KELBIX_SANDBOX_*=*) eval "$line" ;;
      *) _demo_log "sandbox: unexpected line: $line" ;;
    esac
  done
  if [ -z "${KELBIX_SANDBOX_UDEVD_PID:-}" ]; then
    cat "$demo_dir/logs/sandbox.log" >&2
    _demo_log "the sandbox did not start"
    return 1
  fi
  demo_note "print spooler (cupsd) at $CUPS_SERVER, raw queue $demo_vendor-$demo_product" \
    "-> socket://127.0.0.1:$demo_printer_port"
  demo_note "udev daemon with the demo's rule: $KELBIX_SANDBOX_UDEV_RULES"
}

# demo_sandbox COMMAND...: one command to the sandbox; the detail of its
# answer in demo_sandbox_reply. Fails with the sandbox's error.
demo_sandbox() {
  printf '%s\n' "$*" >&"$demo_sandbox_in"
  if ! IFS= read -r -u "$demo_sandbox_out" demo_sandbox_reply; then
    _demo_log "the sandbox ended: $(cat "$demo_dir/logs/sandbox.log")"
    return 1
  fi
  case $demo_sandbox_reply in
    ok*)
      demo_sandbox_reply=${demo_sandbox_reply#ok }
      return 0
      ;;
  esac
  _demo_log "sandbox: ${demo_sandbox_reply#error: }"
  return 1
}

demo_start_agent() {
  local run=$1
  printf 'KELBIX_CORE_API_URL=%s\n' "$demo_cloud_url" >"$demo_dir/box/.env"
  demo_agent_log=$demo_dir/box/agent-$run.log
  # A clean environment: nothing of the caller's reaches the agent.
  demo_spawn "agent-$run" "$demo_agent_log" env -i -C "$demo_dir/box" \
    "PATH=$KELBIX_SANDBOX_BIN:/usr/sbin:/usr/bin:/sbin:/bin" "CUPS_SERVER=$CUPS_SERVER" \
    "NOTIFY_SOCKET=$NOTIFY_SOCKET" "HOME=$demo_dir/box" LANG=C.UTF-8 \
    "$demo_build/src/cmd/kelbix/kelbix" -v
  demo_agent_pid=$demo_pid
  demo_agent_shown=0
}

# What the cloud simulator and the agent logged since last shown, merged in
# time order (each log's own order kept within a second).
demo_show_logs() {
  local cloud_lines agent_lines
  cloud_lines=$(wc -l <"$demo_dir/logs/cloud-sim.out")
  agent_lines=$(wc -l <"$demo_agent_log")
  {
    [ "$cloud_lines" -le "$demo_cloud_shown" ] ||
      sed -n "$((demo_cloud_shown + 1)),${cloud_lines}p" "$demo_dir/logs/cloud-sim.out" |
      sed -E 's/^([0-9/]+ [0-9:]+) /\1 cloud /'
    [ "$agent_lines" -le "$demo_agent_shown" ] ||
      sed -n "$((demo_agent_shown + 1)),${agent_lines}p" "$demo_agent_log" |
      sed -E 's/^([0-9/]+ [0-9:]+) /\1 agent /'
  } | sort -s -k1,2 | sed -E 's/^[0-9/]+ ([0-9:]+) (cloud|agent) /\2 | \1 /' | demo_mask |
    sed 's/^/   /'
  demo_cloud_shown=$cloud_lines
  demo_agent_shown=$agent_lines
}

_demo_agent_says() { grep -qF -- "$1" "$demo_agent_log"; }

# The agent is ready once it says so (READY=1 on NOTIFY_SOCKET, as to the
# service manager: its device-event socket is bound), and listens once it
# logs so, after the rest of its start-up.
demo_wait_agent_listens() {
  demo_sandbox await-ready "$demo_agent_pid" "$demo_wait_timeout"
  demo_wait_until "the agent to listen for devices" "$demo_wait_timeout" \
    _demo_agent_says "Monitoring UEvent kernel message to user-space..."
}

# Ends the agent with SIGTERM; its exit status in demo_agent_status.
demo_stop_agent() {
  kill -TERM "$demo_agent_pid"
  local deadline=$((SECONDS + demo_stop_timeout))
  while kill -0 "$demo_agent_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  demo_agent_status=0
  wait "$demo_agent_pid" 2>/dev/null || demo_agent_status=$?
}

# kelbix.conf's value of KEY, without the quotes it may be written with.
demo_conf_value() {
  local value
  [ -f "$demo_dir/box/kelbix.conf" ] || return 0
  value=$(sed -n "s/^$1=//p" "$demo_dir/box/kelbix.conf" | tail -n 1)
  value=${value#[\"\']}
  value=${value%[\"\']}
  printf '%s' "$value"
}

_demo_conf_has() { [ -n "$(demo_conf_value "$1")" ]; }
_demo_conf_lists() { [[ ",$(demo_conf_value "$1")," == *",$2,"* ]]; }

# kelbix.conf with its credentials masked: the token whole, the broker
# password within the URI.
demo_show_conf() {
  sed -E -e 's/^(KELBIX_TOKEN=["'\'']?).+$/\1****/' \
    -e 's#^(KELBIX_CONNECTION_STRING=["'\'']?amqps?://[^:@/]*:)[^@]*@#\1****@#' \
    "$demo_dir/box/kelbix.conf" | demo_show kelbix.conf
}

# The synthetic "add" event of a plugged-in receipt printer: the kernel
# sends it for lo with the arguments as SYNTH_ARG_<KEY> properties.
demo_plug_printer() {
  demo_sandbox plug DEVICETYPE=LP "VENDORID=$demo_vendor" "PRODUCTID=$demo_product" \
    MANUFACTURER=EPSON PRODUCT=TMT20
}

demo_jobs_shown=0
demo_jobs_printed() { find "$demo_dir/printer" -name 'job-*.bin' | wc -l; }

_demo_jobs_at_least() { [ "$(demo_jobs_printed)" -ge "$1" ]; }

# demo_show_paper FIRST LAST: the jobs FIRST to LAST as they come out on
# paper, one after another.
demo_show_paper() {
  local n
  for ((n = $1; n <= $2; n++)); do cat "$demo_dir/printer/$(printf 'job-%04d.bin' "$n")"; done |
    "$demo_build/tools/escpos-text/kelbix-escpos-text" | sed 's/^/   paper | /'
}

# Waits until the printer has kept COUNT jobs after the ones shown so far.
demo_wait_jobs() {
  local count=$1
  demo_wait_until "$count print job(s)" "$demo_wait_timeout" \
    _demo_jobs_at_least "$((demo_jobs_shown + count))"
}

# Shows the jobs that came since the last shown, as paper.
demo_show_new_paper() {
  local last
  last=$(demo_jobs_printed)
  demo_show_paper "$((demo_jobs_shown + 1))" "$last"
  demo_jobs_shown=$last
}

demo_request() {
  "$demo_build/tools/request/kelbix-request" --url "$(cat "$demo_dir/amqp-url")" "$@"
}

# A request of the cloud, until the agent serves the queue: a queue nobody
# has declared yet makes kelbix-request fail at once, and is asked again.
demo_ask() {
  local queue=$1 body=$2 deadline=$((SECONDS + demo_wait_timeout)) reply err
  while :; do
    if reply=$(demo_request --queue "$queue" --body "$body" --timeout 10 2>"$demo_dir/logs/request.err"); then
      demo_reply=$reply
      return 0
    fi
    err=$(cat "$demo_dir/logs/request.err")
    if [[ $err != *"nobody serves it"* ]] || [ "$SECONDS" -ge "$deadline" ]; then
      echo "$err" | demo_mask >&2
      return 1
    fi
    sleep 0.2
  done
}

demo_cloud_state() { curl -sS --fail-with-body "$demo_cloud_url/backoffice/state"; }

# Every process that runs in the namespace whose id is in FILE: all of them
# were started by the demo, whichever service started them (the broker's VM
# and its helpers, a spooler's backend). The caller is left out.
demo_namespace_pids() {
  local netns pid
  netns=$(cat "$1" 2>/dev/null) || return 0
  [ -n "$netns" ] || return 0
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$netns" ] && echo "$pid"
  done
}

# Stops what the demo in DIR started: SIGTERM to each recorded process, in
# the reverse order of starting, then SIGKILL to whatever is left in its
# namespace; then removes DIR.
demo_stop_all() {
  local dir=$1 pid deadline
  [ -f "$dir/pids" ] || return 0
  for pid in $(tac "$dir/pids" | awk '{ print $1 }'); do
    kill -TERM "$pid" 2>/dev/null || true
  done
  deadline=$((SECONDS + demo_stop_timeout))
  for pid in $(awk '{ print $1 }' "$dir/pids"); do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  done
  for pid in $(demo_namespace_pids "$dir/netns"); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
