# shellcheck shell=bash
# A private RabbitMQ node for the tests that need a real broker: its own node
# name, state and logs under build/broker/<node>/, fresh loopback ports, a
# throw-away CA for the TLS listener and a user whose password is made up at
# every start. The system's RabbitMQ service and its files are not touched.
#
# By hand, for development, from the repository root in bash:
#
#   . scripts/lib/broker.sh && broker_start
#   ctest --test-dir build/dev --output-on-failure     # broker tests now run
#   broker_stop
#
# broker_start exports what the C++ fixtures read (tests/testing/broker.hpp):
#   KELBIX_TEST_AMQP_URL         amqp://kelbix:<password>@127.0.0.1:<port>/
#   KELBIX_TEST_AMQPS_PORT       TLS listener; its certificate names "localhost" only
#   KELBIX_TEST_CA_FILE          the CA that signed that certificate
#   KELBIX_TEST_BROKER_PASSWORD  password of the user "kelbix" (full rights on "/")
#   KELBIX_TEST_RABBITMQCTL      rabbitmqctl to run, with -n <node>:
#   KELBIX_TEST_RABBITMQCTL_NODE
#   RABBITMQ_CTL_*               how rabbitmqctl itself listens (see _broker_ctl_env)
# Without them, broker tests skip (and fail when CI is set). rabbitmqctl
# finds the node through epmd and the caller's ~/.erlang.cookie, which Erlang
# creates on first use; epmd is left running.
#
# The node is detached from the shell: a shell closed without broker_stop
# leaves it running (the next broker_start reports it). Its log and console
# output stay in build/broker/<node>/log/ until a later start removes them.

_kelbix_broker_base="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/broker"
# The Debian wrappers in /usr/sbin switch to the rabbitmq user, whose Erlang
# cookie and home we must not use; these run as the caller.
_kelbix_broker_bin=/usr/lib/rabbitmq/bin
_kelbix_broker_start_timeout=90
_kelbix_broker_stop_timeout=60

_broker_log() { echo "broker: $*" >&2; }

# Ports come from below Linux's default ephemeral range, so that no client
# connection can be holding them.
_broker_pick_ports() {
  local count=$1 port
  _kelbix_broker_ports=()
  while [ ${#_kelbix_broker_ports[@]} -lt "$count" ]; do
    port=$((20000 + RANDOM % 12000))
    [[ " ${_kelbix_broker_ports[*]} " == *" $port "* ]] && continue
    [ -z "$(ss -tanH "sport = :$port")" ] || continue
    _kelbix_broker_ports+=("$port")
  done
}

_broker_password() {
  local raw
  raw=$(head -c 512 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')
  echo "${raw:0:24}"
}

# A CA and a server certificate for the DNS name "localhost" and nothing
# else: no IP address, so that clients that verify host names must reach the
# TLS listener as localhost.
_broker_make_tls() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
    -subj "/CN=Kelbix test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" &&
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" &&
    printf '%s\n' "subjectAltName=DNS:localhost" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$dir/server.ext" &&
    openssl x509 -req -days 7 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -CAcreateserial -extfile "$dir/server.ext" -out "$dir/server.pem"
}

_broker_write_config() {
  local dir=$1 amqp_port=$2 amqps_port=$3
  cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$amqp_port
listeners.ssl.default = 127.0.0.1:$amqps_port
ssl_options.cacertfile = $dir/tls/ca.pem
ssl_options.certfile = $dir/tls/server.pem
ssl_options.keyfile = $dir/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
log.console = false
log.file.level = info
EOF
  echo '[].' >"$dir/enabled_plugins"
  : >"$dir/rabbitmq-env.conf"
}

# State of earlier runs under BASE (a directory kelbix-*-<shell pid> each)
# whose shell is gone. A node whose shell is gone but which still runs (a
# shell closed without stopping it) is only reported. Shared with cluster.sh.
_rabbit_prune() {
  local base=$1 dir owner pid pidfile running
  for dir in "$base"/kelbix-*-*; do
    [ -d "$dir" ] || continue
    owner=${dir##*-}
    kill -0 "$owner" 2>/dev/null && continue
    running=
    for pidfile in "$dir"/node.pid "$dir"/*/node.pid; do
      pid=$(cat "$pidfile" 2>/dev/null || true)
      if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        _broker_log "a node of an earlier shell still runs (pid $pid, state in $dir)"
        running=1
      fi
    done
    [ -n "$running" ] || rm -rf "$dir"
  done
}

# rabbitmqctl is an Erlang node too: it listens for the broker's answer on
# a port of the system's choosing, on loopback only. Exported, so that the
# tests' own rabbitmqctl calls do the same.
_broker_ctl_env() {
  export RABBITMQ_CTL_DIST_PORT_MIN=0 RABBITMQ_CTL_DIST_PORT_MAX=0
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

# _rabbit_ctl NODE DIR LIMIT ARGS...: rabbitmqctl for the node whose state
# is in DIR, bounded by LIMIT seconds, its output in DIR/log/rabbitmqctl.log.
_rabbit_ctl() {
  local node=$1 dir=$2 limit=$3
  shift 3
  timeout "$limit" "$_kelbix_broker_bin/rabbitmqctl" -n "$node" "$@" \
    >>"$dir/log/rabbitmqctl.log" 2>&1
}

_broker_ctl() {
  _rabbit_ctl "$_kelbix_broker_node" "$_kelbix_broker_dir" "$@"
}

# _rabbit_launch DIR NODE DIST_PORT: starts the node whose configuration
# and state are in DIR (rabbitmq.conf and the rest, as _broker_write_config
# leaves them), detached from the shell; distribution on loopback.
# _kelbix_rabbit_launcher is then the launcher's pid. The caller's
# environment (HOME, whose .erlang.cookie the node takes) is the node's.
_rabbit_launch() {
  local dir=$1 node=$2 dist_port=$3
  (
    export RABBITMQ_NODENAME=$node
    export RABBITMQ_DIST_PORT=$dist_port
    export RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
    export RABBITMQ_ADVANCED_CONFIG_FILE=$dir/advanced.config
    export RABBITMQ_CONF_ENV_FILE=$dir/rabbitmq-env.conf
    export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
    export RABBITMQ_MNESIA_BASE=$dir/mnesia
    export RABBITMQ_LOG_BASE=$dir/log
    export RABBITMQ_PID_FILE=$dir/node.pid
    export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
    # Only matters when this start is what launches epmd.
    export ERL_EPMD_ADDRESS=127.0.0.1
    cd "$dir" &&
      exec setsid "$_kelbix_broker_bin/rabbitmq-server" >"$dir/log/console.log" 2>&1 </dev/null
  ) &
  _kelbix_rabbit_launcher=$!
}

_broker_launch() {
  _rabbit_launch "$_kelbix_broker_dir" "$_kelbix_broker_node" "$1"
  _kelbix_broker_launcher=$_kelbix_rabbit_launcher
}

# _rabbit_await NODE DIR LAUNCHER TIMEOUT: until the pid file appears the
# node may still die (a port taken meanwhile, a bad config); `rabbitmqctl
# wait` then follows the boot to the end.
_rabbit_await() {
  local node=$1 dir=$2 launcher=$3 timeout=$4
  local deadline=$((SECONDS + timeout)) pidfile=$dir/node.pid
  until [ -s "$pidfile" ]; do
    if ! kill -0 "$launcher" 2>/dev/null; then
      _broker_log "node $node exited while starting; see $dir/log/"
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      _broker_log "node $node did not start within ${timeout}s"
      return 1
    fi
    sleep 0.1
  done
  local left=$((deadline - SECONDS))
  [ "$left" -gt 0 ] || left=1
  _rabbit_ctl "$node" "$dir" $((left + 10)) wait "$pidfile" --timeout "$left" || {
    _broker_log "node $node did not finish booting; see $dir/log/"
    return 1
  }
}

_broker_await() {
  _rabbit_await "$_kelbix_broker_node" "$_kelbix_broker_dir" "$_kelbix_broker_launcher" \
    "$_kelbix_broker_start_timeout"
}

_broker_add_user() {
  local password=$1
  _broker_ctl 60 add_user kelbix "$password" &&
    _broker_ctl 60 set_permissions -p / kelbix '.*' '.*' '.*'
}

_broker_export() {
  local password=$1 amqp_port=$2 amqps_port=$3
  export KELBIX_TEST_AMQP_URL="amqp://kelbix:$password@127.0.0.1:$amqp_port/"
  export KELBIX_TEST_AMQPS_PORT=$amqps_port
  export KELBIX_TEST_CA_FILE=$_kelbix_broker_dir/tls/ca.pem
  export KELBIX_TEST_BROKER_PASSWORD=$password
  export KELBIX_TEST_RABBITMQCTL=$_kelbix_broker_bin/rabbitmqctl
  export KELBIX_TEST_RABBITMQCTL_NODE=$_kelbix_broker_node
}

broker_start() {
  if [ -n "${_kelbix_broker_node:-}" ]; then
    _broker_log "already running as $_kelbix_broker_node"
    return 1
  fi
  local started=$SECONDS
  _kelbix_broker_node="kelbix-test-$$@localhost"
  _kelbix_broker_dir="$_kelbix_broker_base/kelbix-test-$$"
  _rabbit_prune "$_kelbix_broker_base"
  rm -rf "$_kelbix_broker_dir"
  mkdir -p "$_kelbix_broker_dir/log" "$_kelbix_broker_dir/mnesia"
  _broker_ctl_env

  _broker_pick_ports 3
  local amqp_port=${_kelbix_broker_ports[0]} amqps_port=${_kelbix_broker_ports[1]}
  local dist_port=${_kelbix_broker_ports[2]} password
  password=$(_broker_password)
  if ! _broker_make_tls "$_kelbix_broker_dir/tls" >"$_kelbix_broker_dir/log/openssl.log" 2>&1; then
    _broker_log "test CA not made; see $_kelbix_broker_dir/log/openssl.log"
    broker_stop
    return 1
  fi
  _broker_write_config "$_kelbix_broker_dir" "$amqp_port" "$amqps_port"
  _broker_launch "$dist_port"
  if ! _broker_await || ! _broker_add_user "$password"; then
    broker_stop
    return 1
  fi
  _broker_export "$password" "$amqp_port" "$amqps_port"
  echo "broker ready on 127.0.0.1:$amqp_port (amqps localhost:$amqps_port)," \
    "node $_kelbix_broker_node, in $((SECONDS - started))s"
}

# Stops only the node this shell started: politely first, then whatever is
# left of its VM and of the launcher is killed by process id.
broker_stop() {
  [ -n "${_kelbix_broker_node:-}" ] || return 0
  local started=$SECONDS pidfile=$_kelbix_broker_dir/node.pid pid
  if [ -s "$pidfile" ]; then
    _broker_ctl "$_kelbix_broker_stop_timeout" stop "$pidfile" ||
      _broker_log "rabbitmqctl stop failed; killing the node"
  fi
  for pid in $(cat "$pidfile" 2>/dev/null) "${_kelbix_broker_launcher:-}"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  if [ -n "${_kelbix_broker_launcher:-}" ]; then wait "$_kelbix_broker_launcher" 2>/dev/null || true; fi
  unset KELBIX_TEST_AMQP_URL KELBIX_TEST_AMQPS_PORT KELBIX_TEST_CA_FILE \
    KELBIX_TEST_BROKER_PASSWORD KELBIX_TEST_RABBITMQCTL KELBIX_TEST_RABBITMQCTL_NODE \
    RABBITMQ_CTL_DIST_PORT_MIN RABBITMQ_CTL_DIST_PORT_MAX RABBITMQ_CTL_ERL_ARGS
  echo "broker $_kelbix_broker_node stopped in $((SECONDS - started))s"
  _kelbix_broker_node=
  _kelbix_broker_launcher=
  return 0
}
