add_library(talvora_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_config_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_config_commands.cpp
)
target_link_libraries(talvora_config PUBLIC talvora_platform nlohmann_json::nlohmann_json)
target_compile_definitions(talvora_config PUBLIC
  TALVORA_DEFAULT_SERVER_URL="${TALVORA_DEFAULT_SERVER_URL}")
