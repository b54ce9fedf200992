include(GoogleTest)

# korvelund_add_tests(LABEL <label> [PREFIX <prefix>] [LIBS <targets>...] [GLOB <pattern>]
#                     [PROPERTIES <name> <value>...])
# Every file matching GLOB (default *_test.cpp) in the calling folder becomes one
# test executable <prefix>_<stem> (prefix defaults to the label), linked with LIBS and
# gtest_main, whose test cases are registered with CTest under LABEL (and PROPERTIES).
function(korvelund_add_tests)
  cmake_parse_arguments(ARG "" "LABEL;PREFIX;GLOB" "LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB "*_test.cpp")
  endif()
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX "${ARG_LABEL}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_GLOB}")
  foreach(source IN LISTS sources)
    get_filename_component(stem "${source}" NAME_WE)
    set(target "${ARG_PREFIX}_${stem}")
    add_executable(${target} "${source}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main korvelund_warnings)
    target_compile_definitions(${target} PRIVATE
      KORVELUND_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KORVELUND_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${ARG_LABEL} ${ARG_PROPERTIES}
      TEST_PREFIX "${ARG_PREFIX}.${stem}.")
  endforeach()
endfunction()
