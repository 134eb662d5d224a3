# shellcheck shell=bash
# Checks the queue protocol's AsyncAPI document (docs/queue-protocol.asyncapi.yaml)
# with @asyncapi/parser from npm, through tools/asyncapi-check/check.mjs.
#
#   . scripts/lib/common.sh && . scripts/lib/asyncapi.sh && asyncapi_check "$PWD"
#
# Installs node and npm with apt when either is missing, and the checker's
# packages (npm ci, from its package-lock.json, without install scripts)
# when tools/asyncapi-check/node_modules is missing or older than the lock
# file. Then it shows that the checker refuses faulty copies of the document
# (made in a temporary directory), so that a checker that accepts anything
# cannot pass. Returns non-zero on any failure. Nothing is exported.

_kelbix_asyncapi_doc=docs/queue-protocol.asyncapi.yaml

_asyncapi_log() { echo "asyncapi: $*" >&2; }

# Node and npm from Debian when either is missing.
_asyncapi_ensure_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  if declare -F ensure_packages >/dev/null; then
    ensure_packages nodejs npm
  else
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y nodejs npm
  fi
}

# _asyncapi_refuses ROOT DIR NAME SED_SCRIPT EXPECTED: the checker must refuse
# the document as SED_SCRIPT changes it, with a diagnostic containing EXPECTED.
_asyncapi_refuses() {
  local root=$1 dir=$2 name=$3 script=$4 expected=$5
  local copy="$dir/$name.asyncapi.yaml" out
  sed "$script" "$root/$_kelbix_asyncapi_doc" >"$copy"
  if cmp -s "$copy" "$root/$_kelbix_asyncapi_doc"; then
    _asyncapi_log "the fault '$name' changes nothing in $_kelbix_asyncapi_doc"
    return 1
  fi
  if out=$(node "$root/tools/asyncapi-check/check.mjs" "$copy" 2>&1); then
    printf '%s\n' "$out" >&2
    _asyncapi_log "the checker accepted a document with the fault '$name'"
    return 1
  fi
  if ! grep -qF -- "$expected" <<<"$out"; then
    printf '%s\n' "$out" >&2
    _asyncapi_log "the checker refused the fault '$name' without saying: $expected"
    return 1
  fi
  echo "asyncapi: refused as it should be: $name"
}

# asyncapi_check ROOT: checks ROOT's AsyncAPI document.
asyncapi_check() {
  local root=$1
  local tool="$root/tools/asyncapi-check"
  echo "=== asyncapi"
  _asyncapi_ensure_node || return 1
  if [ ! -f "$tool/node_modules/.package-lock.json" ] ||
    [ "$tool/package-lock.json" -nt "$tool/node_modules/.package-lock.json" ]; then
    (cd "$tool" && npm ci --no-audit --no-fund --ignore-scripts) || {
      _asyncapi_log "npm ci failed in $tool"
      return 1
    }
  fi
  (cd "$root" && node tools/asyncapi-check/check.mjs "$_kelbix_asyncapi_doc") || return 1

  local dir status=0
  dir=$(mktemp -d)
  # An operation on a channel that does not exist (the parser's own rules),
  # and an example that its message's schema forbids (the checker's rules).
  _asyncapi_refuses "$root" "$dir" missing-channel \
    "0,/\\\$ref: '#\\/channels\\/main'\$/s//\$ref: '#\\/channels\\/missing'/" \
    "'#/channels/missing' does not exist" || status=1
  _asyncapi_refuses "$root" "$dir" bad-example \
    's/^\( *state:\) paper-out$/\1 jammed/' \
    '/examples/1/payload/state' || status=1
  rm -rf "$dir"
  return "$status"
}
