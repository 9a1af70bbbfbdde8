# The rules of the script-interface services: refused calls, the shell group's open rule and
# program, the HTTP scope, and the file-system scope with its operations, on real folders.
talvora_add_test(service_rules_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/service_calls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_fs_test.cpp
  LIBS talvora_service_rules)

# The windows and application groups through the page channel, over a directory of fake windows,
# and what the channel answers for an operation that a group does not offer.
talvora_add_test(service_windows_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_windows_test.cpp
  LIBS talvora_services talvora_fs_service)

# The shell group's spawn through the page channel.
talvora_add_test(service_shell_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_shell_test.cpp
  LIBS talvora_services)

# The file-system group through the page channel: reads handed over, writes in pieces. Its work
# runs on the async runtime.
talvora_add_test(service_fs_calls_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_fs_calls_test.cpp
  LIBS talvora_fs_service
  LABELS threads)
