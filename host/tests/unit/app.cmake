talvora_add_test(app_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app_dispatcher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app_platform_test.cpp
  LIBS talvora_app)
talvora_add_test(diagnostics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostics_test.cpp
  LIBS talvora_platform
  LABELS threads)
