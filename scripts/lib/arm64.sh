# shellcheck shell=bash
# The agent's 64-bit ARM build, cross-compiled on this amd64 machine, and its
# unit suites run under qemu-user. Sourced after common.sh (ensure_packages).
#
#   arm64_prepare                 cross compiler, qemu-user, the :arm64 libraries
#   arm64_build_and_test DIR      configure DIR, build, run the unit suites
#
# Test executables run through CMAKE_CROSSCOMPILING_EMULATOR (set by
# cmake/aarch64-linux-gnu.cmake), for test discovery and for ctest alike.
#
# Which suites: only the test executables listed in _kelbix_arm64_suites are
# built, and ctest runs with -E '_NOT_BUILT$', which skips the placeholders
# gtest_discover_tests leaves for every executable that was not built. They
# are the suites of code that does not depend on what runs around it: the
# platform layers in support, the device event parser and filter, the
# configuration store and request journal, the peripherals and cash drawer
# logic, the API client and its records over loopback HTTP, the cloud
# simulator, the fuzz targets' regressions; the parsers are where the
# architecture shows (char is unsigned on aarch64). Left out are the suites
# that need the test broker, the print spooler or a network namespace with
# its own udevd: their services are amd64 programs that the native build
# already tests against.
#
# Three groups of cases are left out by name when the kernel cannot start an
# aarch64 program by itself (no binfmt_misc entry for qemu, the usual case:
# that entry is a machine-wide kernel setting, which this script leaves
# alone). qemu-user emulates the process it was given, but a program that
# process executes is handed to the kernel, which refuses an aarch64 ELF
# ("Exec format error"); only host programs can be started from inside.
#   LoggerDeathTest.*      gtest's "threadsafe" death tests run each case in
#                          a fresh copy of the test binary
#   CloudSimProgramTest.*  run the built kelbix-cloud-sim
#   ConfigFileTest.KillDuringWriteNeverLeavesATornFile
#                          kills the built kelbix-config-rewriter
# The native build runs them all. With a binfmt entry nothing is left out.
#
# The agent program itself is built as well, checked to be an aarch64
# executable and started under qemu with -h.

_kelbix_arm64_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# The libraries the agent and its tests link, for the target architecture.
# nlohmann-json3-dev is architecture-independent: the one in KELBIX_PACKAGES
# serves both builds.
KELBIX_ARM64_PACKAGES=(
  g++-aarch64-linux-gnu qemu-user file libc6:arm64
  librabbitmq-dev:arm64 libssl-dev:arm64 libcurl4-openssl-dev:arm64
  libhidapi-dev:arm64 libpcre2-dev:arm64 libsystemd-dev:arm64 zlib1g-dev:arm64
  libcpp-httplib-dev:arm64 libgtest-dev:arm64 libcups2-dev:arm64
)

_kelbix_arm64_suites=(
  support_test udev_test kelbix_test peripheral_test apispec_test cloud_sim_test
  fuzz_regression_test
)
_kelbix_arm64_exec_cases='^(LoggerDeathTest\.|CloudSimProgramTest\.|ConfigFileTest\.KillDuringWriteNeverLeavesATornFile$)'

_arm64_log() { echo "arm64: $*" >&2; }

_arm64_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Idempotent; quick when everything is there already. A newly added
# architecture has no package lists yet, so ensure_packages (which refreshes
# the lists only when something is missing) still finds its packages: they
# are missing then by definition.
arm64_prepare() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    _arm64_log "adding the arm64 architecture"
    _arm64_sudo dpkg --add-architecture arm64 || return
  fi
  ensure_packages "${KELBIX_ARM64_PACKAGES[@]}"
}

# arm64_build_and_test DIR: DIR relative to the repository root or absolute.
arm64_build_and_test() {
  local dir=${1:?usage: arm64_build_and_test DIR}
  case $dir in /*) ;; *) dir=$_kelbix_arm64_root/$dir ;; esac
  local start=$SECONDS
  _arm64_log "configuring $dir"
  cmake -S "$_kelbix_arm64_root" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$_kelbix_arm64_root/cmake/aarch64-linux-gnu.cmake" \
    -DKELBIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return
  cmake --build "$dir" -j"$(nproc)" --target kelbix_bin "${_kelbix_arm64_suites[@]}" || return
  _arm64_log "built in $((SECONDS - start)) s"

  local binary=$dir/src/cmd/kelbix/kelbix
  local kind usage
  kind=$(file -b "$binary") || return
  if [[ $kind != "ELF 64-bit LSB "*", ARM aarch64,"* ]]; then
    _arm64_log "$binary is not an aarch64 executable: $kind"
    return 1
  fi
  if ! usage=$(qemu-aarch64 -L / "$binary" -h 2>&1) || [[ $usage != *"-v"* ]]; then
    _arm64_log "kelbix -h failed under qemu: $usage"
    return 1
  fi

  local exclude='_NOT_BUILT$'
  if ! "$binary" -h >/dev/null 2>&1; then
    _arm64_log "the kernel does not run aarch64 programs itself: leaving out" \
      "the cases that start one ($_kelbix_arm64_exec_cases)"
    exclude+="|$_kelbix_arm64_exec_cases"
  fi

  start=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 600 -E "$exclude" || return
  _arm64_log "tests ran in $((SECONDS - start)) s"
}
