# The updater's parts without a display; signatures come from the minisign tool at run time. Some
# servers speak TLS: the files of the tls_files fixture, their authority trusted.
add_executable(update_tests
  ${CMAKE_CURRENT_LIST_DIR}/update_signature_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_updater_test.cpp)
target_link_libraries(update_tests PRIVATE talvora_update talvora_test_support talvora_test_trust
  PkgConfig::SODIUM GTest::gtest GTest::gtest_main)
target_compile_definitions(update_tests PRIVATE
  TALVORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
  TALVORA_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(talvora_thread_tests update_tests)
gtest_discover_tests(update_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS threads TIMEOUT 300 FIXTURES_REQUIRED tls_files)
