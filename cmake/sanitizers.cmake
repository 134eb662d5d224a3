# KELBIX_SANITIZE=address,undefined or KELBIX_SANITIZE=thread instruments the
# whole build, tests included; UBSan findings abort so CTest sees them.
if(KELBIX_SANITIZE)
  add_compile_options(-fsanitize=${KELBIX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KELBIX_SANITIZE})
endif()
