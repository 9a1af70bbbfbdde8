# The scriptable HTTP server that the tests of several areas use, and its stand-alone program.
add_library(talvora_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/test_http_server.cpp)
target_include_directories(talvora_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(talvora_test_support PUBLIC Threads::Threads)

add_executable(talvora_test_http_server ${CMAKE_CURRENT_SOURCE_DIR}/support/test_http_server_main.cpp)
target_link_libraries(talvora_test_http_server PRIVATE talvora_test_support)
