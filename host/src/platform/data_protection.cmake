# Per-user protection of the login token at rest.
target_sources(talvora_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/data_protection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp)
target_link_libraries(talvora_platform PUBLIC PkgConfig::SODIUM)
