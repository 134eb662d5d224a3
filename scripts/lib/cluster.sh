# shellcheck shell=bash
# A private three-node RabbitMQ cluster for the tests of the agent against
# several brokers: node 1 listens on 127.0.0.1, node 2 on 127.0.0.2 and
# node 3 on 127.0.0.3 (loopback is a /8 on Linux), each on a fresh port;
# their state and logs are under build/cluster/kelbix-cluster-<shell pid>/n<i>/.
# The nodes share an Erlang cookie of their own, in a home directory of
# their own beside them (not the caller's ~/.erlang.cookie), and talk to
# each other on 127.0.0.1 only. Nodes 2 and 3 join node 1; the user
# "kelbix" gets a password made up at every start. Queue mirroring is not
# set up: the tests use quorum queues. No system service is touched.
#
# By hand, from the repository root in bash:
#
#   . scripts/lib/cluster.sh && cluster_start
#   ctest --test-dir build/dev -R cluster --output-on-failure
#   cluster_stop
#
# cluster_start exports what the C++ fixture reads (tests/testing/cluster.hpp):
#   KELBIX_TEST_CLUSTER_URL        amqp://kelbix:<pw>@127.0.0.1:<p1>,127.0.0.2:<p2>,127.0.0.3:<p3>/
#   KELBIX_TEST_CLUSTER_PASSWORD   of the user "kelbix", full rights on "/"
#   KELBIX_TEST_CLUSTER_NODES      the three node names, blank-separated, in order
#   KELBIX_TEST_CLUSTER_ENDPOINTS  host:port of each node's AMQP listener, likewise
#   KELBIX_TEST_CLUSTER_DIR        the state; node i's pid file is n<i>/node.pid
#   KELBIX_TEST_CLUSTER_HOME       HOME for rabbitmqctl: holds the cluster's cookie
#   KELBIX_TEST_CLUSTER_SCRIPT     this file: `bash cluster.sh start-node DIR I`
#                                  starts node I again after a kill (same state)
#   KELBIX_TEST_RABBITMQCTL        as for the single broker (broker.sh), with
#   RABBITMQ_CTL_*                 how rabbitmqctl itself listens
# Without them, cluster tests skip (and fail when CI is set).
#
# The nodes are detached from the shell, as the single broker is.

# shellcheck source-path=SCRIPTDIR source=broker.sh
. "$(dirname "${BASH_SOURCE[0]}")/broker.sh"

_kelbix_cluster_base="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/cluster"
_kelbix_cluster_script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
_kelbix_cluster_size=3

_cluster_log() { echo "cluster: $*" >&2; }

# node.env of node I's directory: what starting it again needs.
_cluster_node_env() {
  local dir=$1 i=$2
  # shellcheck disable=SC1091 # written by cluster_start
  . "$dir/n$i/node.env"
}

# _cluster_ctl DIR I LIMIT ARGS...: rabbitmqctl for node I, with the
# cluster's cookie.
_cluster_ctl() {
  local dir=$1 i=$2 limit=$3 node
  shift 3
  node=$(_cluster_node_env "$dir" "$i" && echo "$node_name")
  HOME=$dir/home _rabbit_ctl "$node" "$dir/n$i" "$limit" "$@"
}

_cluster_write_config() {
  local dir=$1 address=$2 amqp_port=$3
  cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.default = $address:$amqp_port
cluster_partition_handling = pause_minority
# A node that stops answering (SIGSTOP) is given up by the others within
# 10-15 s rather than a minute, so that what it held (a queue's consumer)
# moves on while a test waits.
net_ticktime = 10
log.console = false
log.file.level = info
EOF
  # More settings for every node, one per line, e.g. the benchmarks' TCP
  # buffer sizes.
  if [ -n "${KELBIX_CLUSTER_EXTRA_CONFIG:-}" ]; then
    printf '%s\n' "$KELBIX_CLUSTER_EXTRA_CONFIG" >>"$dir/rabbitmq.conf"
  fi
  echo '[].' >"$dir/enabled_plugins"
  : >"$dir/rabbitmq-env.conf"
}

# _cluster_launch DIR I: starts node I from its state (the first start or
# again after a kill) and waits until it runs; its pid file is removed
# first, as a killed node leaves it behind.
_cluster_launch() {
  local dir=$1 i=$2 node_name dist_port
  _cluster_node_env "$dir" "$i" || return 1
  rm -f "$dir/n$i/node.pid"
  HOME=$dir/home _rabbit_launch "$dir/n$i" "$node_name" "$dist_port"
  echo "$_kelbix_rabbit_launcher" >"$dir/n$i/launcher.pid"
}

_cluster_await() {
  local dir=$1 i=$2 node_name
  _cluster_node_env "$dir" "$i" || return 1
  HOME=$dir/home _rabbit_await "$node_name" "$dir/n$i" "$(cat "$dir/n$i/launcher.pid")" \
    "$_kelbix_broker_start_timeout"
}

# Joins node I to node 1 the usual way.
_cluster_join() {
  local dir=$1 i=$2 first
  first=$(_cluster_node_env "$dir" 1 && echo "$node_name")
  _cluster_ctl "$dir" "$i" 60 stop_app &&
    _cluster_ctl "$dir" "$i" 60 join_cluster "$first" &&
    _cluster_ctl "$dir" "$i" 60 start_app &&
    _cluster_ctl "$dir" "$i" 60 await_startup --timeout 50
}

cluster_start() {
  if [ -n "${_kelbix_cluster_dir:-}" ]; then
    _cluster_log "already running in $_kelbix_cluster_dir"
    return 1
  fi
  local started=$SECONDS dir=$_kelbix_cluster_base/kelbix-cluster-$$ i password
  _rabbit_prune "$_kelbix_cluster_base"
  rm -rf "$dir"
  mkdir -p "$dir/home"
  _kelbix_cluster_dir=$dir
  _broker_ctl_env
  # The cluster's cookie: the nodes and rabbitmqctl read it from $HOME.
  (umask 077 && _broker_password >"$dir/home/.erlang.cookie") && chmod 400 "$dir/home/.erlang.cookie"

  _broker_pick_ports $((2 * _kelbix_cluster_size))
  local ports=("${_kelbix_broker_ports[@]}") nodes=() endpoints=()
  for ((i = 1; i <= _kelbix_cluster_size; i++)); do
    mkdir -p "$dir/n$i/log" "$dir/n$i/mnesia"
    nodes+=("kelbix-cluster-$$-$i@localhost")
    endpoints+=("127.0.0.$i:${ports[2 * i - 2]}")
    _cluster_write_config "$dir/n$i" "127.0.0.$i" "${ports[2 * i - 2]}"
    printf 'node_name=%q\ndist_port=%q\n' "${nodes[i - 1]}" "${ports[2 * i - 1]}" >"$dir/n$i/node.env"
  done
  # The three boot side by side; then 2 and 3 join 1, one after the other.
  for ((i = 1; i <= _kelbix_cluster_size; i++)); do _cluster_launch "$dir" "$i"; done
  for ((i = 1; i <= _kelbix_cluster_size; i++)); do
    _cluster_await "$dir" "$i" || {
      cluster_stop
      return 1
    }
  done
  for ((i = 2; i <= _kelbix_cluster_size; i++)); do
    _cluster_join "$dir" "$i" || {
      _cluster_log "node $i did not join node 1; see $dir/n$i/log/"
      cluster_stop
      return 1
    }
  done
  password=$(_broker_password)
  if ! _cluster_ctl "$dir" 1 60 add_user kelbix "$password" ||
    ! _cluster_ctl "$dir" 1 60 set_permissions -p / kelbix '.*' '.*' '.*'; then
    _cluster_log "user not added; see $dir/n1/log/rabbitmqctl.log"
    cluster_stop
    return 1
  fi
  local joined
  joined=$(IFS=,; echo "${endpoints[*]}")
  export KELBIX_TEST_CLUSTER_URL="amqp://kelbix:$password@$joined/"
  export KELBIX_TEST_CLUSTER_PASSWORD=$password
  export KELBIX_TEST_CLUSTER_NODES="${nodes[*]}"
  export KELBIX_TEST_CLUSTER_ENDPOINTS="${endpoints[*]}"
  export KELBIX_TEST_CLUSTER_DIR=$dir
  export KELBIX_TEST_CLUSTER_HOME=$dir/home
  export KELBIX_TEST_CLUSTER_SCRIPT=$_kelbix_cluster_script
  export KELBIX_TEST_RABBITMQCTL=$_kelbix_broker_bin/rabbitmqctl
  echo "cluster ready on ${endpoints[*]}, nodes ${nodes[*]}, in $((SECONDS - started))s"
}

# Stops the nodes this shell started (and any a test started again):
# politely, side by side, then whatever is left is killed by process id.
cluster_stop() {
  local dir=${_kelbix_cluster_dir:-} started=$SECONDS i pid stoppers=()
  [ -n "$dir" ] || return 0
  for ((i = 1; i <= _kelbix_cluster_size; i++)); do
    [ -s "$dir/n$i/node.pid" ] || continue
    # A frozen node cannot stop.
    kill -CONT "$(cat "$dir/n$i/node.pid")" 2>/dev/null || true
    _cluster_ctl "$dir" "$i" "$_kelbix_broker_stop_timeout" stop "$dir/n$i/node.pid" &
    stoppers+=($!)
  done
  for pid in "${stoppers[@]}"; do wait "$pid" || true; done
  for ((i = 1; i <= _kelbix_cluster_size; i++)); do
    for pid in $(cat "$dir/n$i/node.pid" "$dir/n$i/launcher.pid" 2>/dev/null); do
      if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
    # Reaped when this shell launched it; a node a test started again is
    # not this shell's child, and wait returns at once.
    pid=$(cat "$dir/n$i/launcher.pid" 2>/dev/null || true)
    if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi
  done
  # KELBIX_TEST_RABBITMQCTL and RABBITMQ_CTL_* stay for a single broker
  # this shell may run too.
  unset KELBIX_TEST_CLUSTER_URL KELBIX_TEST_CLUSTER_PASSWORD KELBIX_TEST_CLUSTER_NODES \
    KELBIX_TEST_CLUSTER_ENDPOINTS KELBIX_TEST_CLUSTER_DIR KELBIX_TEST_CLUSTER_HOME \
    KELBIX_TEST_CLUSTER_SCRIPT
  echo "cluster in $dir stopped in $((SECONDS - started))s"
  _kelbix_cluster_dir=
  return 0
}

# Run as a program, for tests: `bash cluster.sh start-node DIR I` starts
# node I of the cluster in DIR again, with its state, and returns once it
# runs (it rejoins the others by itself).
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  case "${1:-}" in
    start-node)
      [ $# -eq 3 ] || {
        echo "usage: $0 start-node DIR I" >&2
        exit 2
      }
      _broker_ctl_env
      _cluster_launch "$2" "$3" && _cluster_await "$2" "$3"
      ;;
    *)
      echo "usage: $0 start-node DIR I (or source it and call cluster_start)" >&2
      exit 2
      ;;
  esac
fi
