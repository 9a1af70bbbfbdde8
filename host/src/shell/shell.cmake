# The page-side script, compiled in as a string.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/page_script.js TALVORA_PAGE_SCRIPT)
set(page_script_header ${CMAKE_CURRENT_BINARY_DIR}/generated/shell/page_script.h)
# Written verbatim (no variable substitution), and only when it changed.
file(WRITE ${page_script_header}.new "#pragma once
namespace talvora::shell {
inline constexpr char kPageScript[] = R\"TALVORA_JS(${TALVORA_PAGE_SCRIPT})TALVORA_JS\";
}
")
file(COPY_FILE ${page_script_header}.new ${page_script_header} ONLY_IF_DIFFERENT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page_script.js)

# The parts of the shell that need no display; `defs` builds a variant for measurements.
function(talvora_shell_core name)
  add_library(${name} STATIC main_queue.cpp event_script.cpp)
  target_link_libraries(${name} PUBLIC talvora_platform nlohmann_json::nlohmann_json PkgConfig::GLIB)
  target_compile_definitions(${name} PRIVATE ${ARGN})
endfunction()
talvora_shell_core(talvora_shell_core)

add_library(talvora_shell STATIC gtk_shell.cpp)
target_include_directories(talvora_shell PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(talvora_shell PUBLIC talvora_shell_core talvora_assets
  PRIVATE PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::SODIUM)

# Builds of the shell that write the page's console out (to standard error), for the tests and
# the benchmarks; the benchmarks also build the ways of delivering events that we measured.
function(talvora_console_shell name core)
  add_library(${name} STATIC gtk_shell.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
  target_compile_definitions(${name} PRIVATE TALVORA_CONSOLE_TO_STDOUT)
  target_link_libraries(${name} PUBLIC ${core} talvora_assets
    PRIVATE PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::SODIUM)
endfunction()
talvora_console_shell(talvora_shell_console talvora_shell_core)
if(TALVORA_BUILD_BENCHMARKS)
  talvora_shell_core(talvora_shell_core_json TALVORA_EVENT_JSON_TEXT)
  talvora_shell_core(talvora_shell_core_literal TALVORA_EVENT_LITERAL)
  talvora_shell_core(talvora_shell_core_plain TALVORA_EVENT_LITERAL TALVORA_NO_BATCHING)
  talvora_console_shell(talvora_shell_console_json talvora_shell_core_json)
  talvora_console_shell(talvora_shell_console_literal talvora_shell_core_literal)
  talvora_console_shell(talvora_shell_console_plain talvora_shell_core_plain)
endif()
include(${CMAKE_CURRENT_SOURCE_DIR}/window_state.cmake OPTIONAL)
