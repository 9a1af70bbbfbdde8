talvora_add_test(config_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_protection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_crash_test.cpp
  LIBS talvora_config)
