# The scriptable HTTP server that the tests of several areas use, and its stand-alone program.
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# The TLS test files, made afresh by the fixture below before any test that needs them.
set(TALVORA_TEST_TLS_DIR "${CMAKE_CURRENT_BINARY_DIR}/tls")
add_test(NAME test_tls_files
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/make_test_certs.sh ${TALVORA_TEST_TLS_DIR})
set_tests_properties(test_tls_files PROPERTIES FIXTURES_SETUP tls_files LABELS unit)

add_library(talvora_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/test_http_server.cpp)
target_include_directories(talvora_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(talvora_test_support PRIVATE
  TALVORA_TEST_TLS_DIR="${TALVORA_TEST_TLS_DIR}")
target_link_libraries(talvora_test_support PUBLIC Threads::Threads
  PRIVATE PkgConfig::OPENSSL PkgConfig::NGHTTP2)

# Linked into a test program, it makes the HTTP client trust the test authority in place of the
# system's store. The shipped program links nothing of the kind.
add_library(talvora_test_trust OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/support/test_trust.cpp)
target_compile_definitions(talvora_test_trust PRIVATE
  TALVORA_TEST_CA_FILE="${TALVORA_TEST_TLS_DIR}/ca.pem")

add_executable(talvora_test_http_server ${CMAKE_CURRENT_SOURCE_DIR}/support/test_http_server_main.cpp)
target_link_libraries(talvora_test_http_server PRIVATE talvora_test_support)
