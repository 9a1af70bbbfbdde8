talvora_add_test(stream_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_records_test.cpp
  LIBS talvora_stream)
talvora_add_test(stream_fetch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_fetch_test.cpp
  LIBS talvora_stream talvora_test_support
  LABELS threads)
talvora_add_test(stream_channel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_channel_test.cpp
  LIBS talvora_stream talvora_shell_core talvora_test_support
  LABELS threads)
# Over HTTPS: needs the TLS files of the tls_files fixture, and trusts their authority.
add_executable(stream_tls_test ${CMAKE_CURRENT_LIST_DIR}/stream_tls_test.cpp)
target_link_libraries(stream_tls_test PRIVATE talvora_stream talvora_test_support
  talvora_test_trust GTest::gtest GTest::gtest_main)
add_dependencies(talvora_thread_tests stream_tls_test)
gtest_discover_tests(stream_tls_test DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS threads TIMEOUT 300 FIXTURES_REQUIRED tls_files)
