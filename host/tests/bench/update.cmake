# Verifying a 100 MiB package, beside b2sum of the same file; a stream_fetch body beside a package
# download onto a slow disk, and alone.
add_executable(update_bench ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp)
target_link_libraries(update_bench PRIVATE talvora_update talvora_stream talvora_test_support
  benchmark::benchmark)
