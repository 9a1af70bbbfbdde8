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

# The parts of the shell that need no display.
add_library(talvora_shell_core STATIC main_queue.cpp event_script.cpp)
target_link_libraries(talvora_shell_core PUBLIC talvora_platform nlohmann_json::nlohmann_json PkgConfig::GLIB)

add_library(talvora_shell STATIC gtk_shell.cpp)
target_include_directories(talvora_shell PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(talvora_shell PUBLIC talvora_shell_core talvora_assets
  PRIVATE PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::SODIUM)

# A build of the shell that writes the page's console to standard output, for the end-to-end tests.
add_library(talvora_shell_console STATIC gtk_shell.cpp)
target_include_directories(talvora_shell_console PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_definitions(talvora_shell_console PRIVATE TALVORA_CONSOLE_TO_STDOUT)
target_link_libraries(talvora_shell_console PUBLIC talvora_shell_core talvora_assets
  PRIVATE PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::SODIUM)
include(${CMAKE_CURRENT_SOURCE_DIR}/window_state.cmake OPTIONAL)
