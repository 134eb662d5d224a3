# Every target of ours links kelbix_warnings; third-party headers come in as
# system includes, so these flags judge our code only.
add_library(kelbix_warnings INTERFACE)
target_compile_options(kelbix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wsuggest-override -Wold-style-cast -Wnon-virtual-dtor
  $<$<BOOL:${KELBIX_WERROR}>:-Werror>)
