talvora_add_test(stream_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_records_test.cpp
  LIBS talvora_stream)
talvora_add_test(stream_fetch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_fetch_test.cpp
  LIBS talvora_stream talvora_test_support)
talvora_add_test(stream_channel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_channel_test.cpp
  LIBS talvora_stream talvora_shell_core talvora_test_support)
