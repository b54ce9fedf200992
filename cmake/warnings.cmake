# One place for the warning flags; linked PRIVATE to every target of our own.
add_library(korvelund_warnings INTERFACE)
target_compile_options(korvelund_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(KORVELUND_WERROR)
  target_compile_options(korvelund_warnings INTERFACE -Werror)
endif()
