# Writes the package's changelog.Debian.gz for a Debian version. Used when the
# tree is configured (so that `cmake --install` has one) and again by cpack for
# each package it makes, whose version may be set on its command line.
function(kelbix_write_debian_changelog package version maintainer out)
  # SOURCE_DATE_EPOCH, when set, makes the date reproducible.
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  get_filename_component(dir "${out}" DIRECTORY)
  set(text "${package} (${version}) stable; urgency=medium\n\n")
  string(APPEND text "  * Kelbix box agent ${version}.\n\n")
  string(APPEND text " -- ${maintainer}  ${date}\n")
  file(WRITE "${dir}/changelog.Debian" "${text}")
  # -n leaves the name and time out of the header, so equal text gives equal
  # bytes; -9 is what Debian asks of documentation.
  execute_process(
    COMMAND gzip -9nf "${dir}/changelog.Debian"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${dir}/changelog.Debian failed: ${status}")
  endif()
  if(NOT "${dir}/changelog.Debian.gz" STREQUAL "${out}")
    file(RENAME "${dir}/changelog.Debian.gz" "${out}")
  endif()
endfunction()
