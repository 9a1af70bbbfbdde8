add_library(talvora_app STATIC dispatcher.cpp app_config.cpp)
target_link_libraries(talvora_app PUBLIC talvora_config talvora_stream
  talvora_platform PRIVATE PkgConfig::PCRE2)

# talvora_program(NAME ASSETS SHELL): the program, linked with an asset table and a shell build.
function(talvora_program name assets shell)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
  target_link_libraries(${name} PRIVATE talvora_app ${shell} ${assets})
  target_link_libraries(${name} PRIVATE talvora_window_state)
endfunction()

talvora_program(talvora talvora_frontend_assets talvora_shell)
set_target_properties(talvora PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
