talvora_add_test(stream_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_records_test.cpp
  LIBS talvora_stream)
talvora_add_test(stream_fetch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_fetch_test.cpp
  LIBS talvora_stream talvora_test_support)
