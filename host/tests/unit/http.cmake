talvora_add_test(talvora_http_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_rules_test.cpp
  LIBS talvora_http)
talvora_add_test(talvora_http_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  LIBS talvora_http talvora_test_support
  LABELS threads)
