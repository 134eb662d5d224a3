# Read by cpack before it makes each package, after the definitions given on
# its command line: `cpack -D CPACK_DEBIAN_PACKAGE_RELEASE=2` makes an upgrade
# of the same build, and its changelog must name that version.
if(CPACK_GENERATOR STREQUAL "DEB")
  include("${CPACK_KELBIX_PACKAGING_DIR}/debian/changelog.cmake")
  set(version "${CPACK_PACKAGE_VERSION}")
  if(NOT "${CPACK_DEBIAN_PACKAGE_RELEASE}" STREQUAL "")
    string(APPEND version "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  endif()
  kelbix_write_debian_changelog("${CPACK_PACKAGE_NAME}" "${version}"
    "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" "${CPACK_KELBIX_CHANGELOG}")

  # dpkg-shlibdeps takes the build machine for the target unless told. For a
  # cross build it then reads the program with the build machine's objdump
  # and finds the target's libraries only through the multiarch entries that
  # the target's libc6 adds to ld.so.conf; told, it uses the target's objdump
  # and multiarch directories.
  if(CPACK_KELBIX_CROSSCOMPILING)
    set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
  endif()
endif()
