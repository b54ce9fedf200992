include(GoogleTest)

# korvelund_add_tests(LABEL <label> [PREFIX <prefix>] [LIBS <targets>...] [GLOB <pattern>]
#                     [PROPERTIES <name> <value>...] [NOT_ON_WINDOWS <file>...])
# Every file matching GLOB (default *_test.cpp) in the calling folder becomes one
# test executable <prefix>_<stem> (prefix defaults to the label), linked with LIBS and
# gtest_main, whose test cases are registered with CTest under LABEL (and PROPERTIES).
# Files named in NOT_ON_WINDOWS are left out of the Windows build. There each executable
# is one CTest test, run whole under the emulator (wine): one start of it per
# executable instead of one per test case.
function(korvelund_add_tests)
  cmake_parse_arguments(ARG "" "LABEL;PREFIX;GLOB" "LIBS;PROPERTIES;NOT_ON_WINDOWS" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB "*_test.cpp")
  endif()
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX "${ARG_LABEL}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_GLOB}")
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME)
    if(WIN32 AND name IN_LIST ARG_NOT_ON_WINDOWS)
      continue()
    endif()
    get_filename_component(stem "${source}" NAME_WE)
    set(target "${ARG_PREFIX}_${stem}")
    add_executable(${target} "${source}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main korvelund_warnings)
    target_compile_definitions(${target} PRIVATE
      KORVELUND_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KORVELUND_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    if(CMAKE_CROSSCOMPILING)
      add_test(NAME "${ARG_PREFIX}.${stem}" COMMAND ${target})
      set_tests_properties("${ARG_PREFIX}.${stem}" PROPERTIES LABELS ${ARG_LABEL} ${ARG_PROPERTIES})
    else()
      gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        # Listing a sanitizer build's tests on a busy machine can take longer than the
        # default five seconds, which fails the run before any test has started.
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${ARG_LABEL} ${ARG_PROPERTIES}
        TEST_PREFIX "${ARG_PREFIX}.${stem}.")
    endif()
  endforeach()
endfunction()
