# shellcheck shell=bash
# Debian packages of the agent (packaging/CMakeLists.txt), made with cpack in
# a build tree and checked with packaging/check-deb. Sourced by the scripts
# after lib/common.sh (ensure_packages).

# What making and checking a package needs: dpkg-shlibdeps (dpkg-dev), which
# cpack runs and which reads the program with objdump (binutils); file, with
# which cpack finds the programs to give it; lintian.
KELBIX_PACKAGE_TOOLS=(dpkg-dev binutils file lintian)

# package_make BUILD_DIR OUT_DIR [CPACK_ARGS...]: runs cpack in BUILD_DIR (the
# program must be built) and prints the path of the .deb it made in OUT_DIR.
package_make() {
  local build=$1 out
  out=$(realpath -m "$2")
  shift 2
  local log
  mkdir -p "$out"
  rm -f "$out"/kelbix_*.deb
  log=$(cd "$build" && cpack -G DEB -B "$out" "$@" 2>&1) || {
    echo "$log" >&2
    echo "cpack failed in $build" >&2
    return 1
  }
  local deb
  deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$log")
  [ -f "$deb" ] || {
    echo "$log" >&2
    echo "cpack in $build named no package" >&2
    return 1
  }
  echo "$deb"
}

# package_check_built BUILD_DIR: makes the package of a tree whose kelbix is
# built (for any architecture: a cross-built arm64 tree too), and a second
# one of the same build with a higher Debian revision to upgrade to, under
# BUILD_DIR/packages; then checks both with packaging/check-deb (lintian, and
# install, upgrade and purge in a scratch root, where a foreign architecture
# is installed as such). Returns non-zero on any failure.
package_check_built() {
  local build=$1 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  ensure_packages "${KELBIX_PACKAGE_TOOLS[@]}"
  [ -f "$build/CPackConfig.cmake" ] || {
    echo "$build is not a configured build tree (no CPackConfig.cmake)" >&2
    return 1
  }
  local deb newer
  echo "=== package $build"
  deb=$(package_make "$build" "$build/packages") || return 1
  newer=$(package_make_upgrade "$build" "$deb") || return 1
  "$root/packaging/check-deb" "$deb" "$newer"
}

# package_make_upgrade BUILD_DIR DEB: makes a package of the same build as
# DEB with the next Debian revision, in BUILD_DIR/packages/upgrade, and
# prints its path.
package_make_upgrade() {
  local build=$1 version release
  version=$(dpkg-deb --field "$2" Version)
  release=${version##*-}
  if [[ $release =~ ^[0-9]+$ ]]; then
    release=$((release + 1))
  else
    release=$release.1
  fi
  package_make "$build" "$build/packages/upgrade" -D CPACK_DEBIAN_PACKAGE_RELEASE="$release"
}

# package_build_and_check BUILD_DIR: builds the program in BUILD_DIR (nothing
# when it is up to date), then does what package_check_built does.
package_build_and_check() {
  local build=$1
  cmake --build "$build" --target kelbix_bin || return 1
  package_check_built "$build"
}
