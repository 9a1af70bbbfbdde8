talvora_add_test(app_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app_dispatcher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app_platform_test.cpp
  LIBS talvora_app)
