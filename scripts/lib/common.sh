# Shared by the scripts: installs missing Debian packages.

# Packages that building and testing the agent need.
KELBIX_PACKAGES=(
  g++ cmake ninja-build pkg-config libgtest-dev
  librabbitmq-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev
  libcpp-httplib-dev
  # cash drawers (hidapi on hidraw)
  libhidapi-dev
  # device event filter patterns
  libpcre2-dev
  # readiness notification to systemd (sd_notify); systemd-analyze checks the unit
  libsystemd-dev systemd
  # the tests' private udev daemon, and ping for the connectivity check
  udev iputils-ping
  # the tests' private broker (scripts/lib/broker.sh): ss comes with iproute2
  rabbitmq-server openssl iproute2
  # the spooler the agent prints through (scripts/lib/cups.sh); lpr is in cups-bsd
  cups cups-bsd
  # the spooler's client library: a printer's queue state and waiting jobs
  libcups2-dev
  # coverage-guided fuzzing of the parsers (scripts/fuzz)
  clang-16 libclang-rt-16-dev libfuzzer-16-dev
)

# Installs those of the given packages that are not installed yet; apt's
# lists are refreshed only when something is missing.
ensure_packages() {
  local missing=()
  local pkg native
  native=$(dpkg --print-architecture)
  # A name without an architecture means the machine's own (or "all"): the
  # box's :arm64 copy of a library does not count for it.
  for pkg in "$@"; do
    case $pkg in
      *:*) dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed' ;;
      *) dpkg-query -W -f='${Architecture} ${Status}\n' "$pkg" 2>/dev/null |
        grep -Eq "^($native|all) install ok installed" ;;
    esac || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}
