# talvora_embed_assets(TARGET FOLDER [FUNCTION NAME])
#
# Creates the static library TARGET that holds every file below FOLDER as an asset table, returned
# by talvora::shell::NAME() (default: embedded_assets, declared in shell/assets.h). An edited
# file is embedded again by the next build; an added or removed file is seen by the next build
# through the configure-time glob.
function(talvora_embed_assets target folder)
  cmake_parse_arguments(E "" "FUNCTION" "" ${ARGN})
  if(NOT E_FUNCTION)
    set(E_FUNCTION embedded_assets)
  endif()
  get_filename_component(folder "${folder}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "talvora_embed_assets: front-end folder not found: ${folder}")
  endif()

  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  list(SORT files)
  # Dependencies alone miss a removed file, so the list itself is an input of the generator.
  string(REPLACE ";" "\n" listing "${files}")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.files")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${listing}\n" @ONLY)

  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${source}"
    COMMAND embed_assets "${folder}" "${source}" "${E_FUNCTION}"
    DEPENDS embed_assets "${list_file}" ${files}
    COMMENT "Embedding the files of ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${source}")
  target_link_libraries(${target} PUBLIC talvora_assets)
endfunction()
