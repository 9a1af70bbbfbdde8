add_executable(stream_bench ${CMAKE_CURRENT_LIST_DIR}/stream_bench.cpp)
target_link_libraries(stream_bench PRIVATE talvora_stream talvora_test_support
  benchmark::benchmark benchmark::benchmark_main)
