add_library(talvora_stream STATIC
  ${CMAKE_CURRENT_LIST_DIR}/records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forward.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch.cpp
)
target_link_libraries(talvora_stream
  PUBLIC talvora_http talvora_url talvora_platform nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::GLIB)
