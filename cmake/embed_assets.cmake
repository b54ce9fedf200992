# korvelund_embed_assets(<target> FOLDER <dir> [OUTPUT <file.cpp>] [FUNCTION <name>])
# Packs every file under FOLDER (any depth, hidden files included) into generated C++
# that is compiled into <target> and defines korvelund::<name>() (default
# embedded_asset_table) returning the table. The glob re-runs at build time
# (CONFIGURE_DEPENDS), so an added or removed file reconfigures, and every packed file is
# a dependency of the generated source, so an edited file regenerates it. The list of
# files is itself a dependency (rewritten only when it changes), so a removed file
# regenerates the source as well.
function(korvelund_embed_assets target)
  cmake_parse_arguments(ARG "" "FOLDER;OUTPUT;FUNCTION" "" ${ARGN})
  if(NOT ARG_OUTPUT)
    set(ARG_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/embedded_asset_table.cpp")
  endif()
  if(NOT ARG_FUNCTION)
    set(ARG_FUNCTION embedded_asset_table)
  endif()
  file(GLOB_RECURSE packed_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_FOLDER}/*")
  string(REPLACE ";" "\n" file_list "${packed_files}")
  file(CONFIGURE OUTPUT "${ARG_OUTPUT}.files" CONTENT "${file_list}\n" @ONLY)
  add_custom_command(
    OUTPUT "${ARG_OUTPUT}"
    COMMAND korvelund-embed-assets "${ARG_OUTPUT}" "${ARG_FOLDER}" "${ARG_FUNCTION}"
    DEPENDS korvelund-embed-assets ${packed_files} "${ARG_OUTPUT}.files"
    COMMENT "Packing the page files of ${ARG_FOLDER}"
    VERBATIM)
  target_sources(${target} PRIVATE "${ARG_OUTPUT}")
endfunction()
