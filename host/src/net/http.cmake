add_library(talvora_http STATIC
  http_method.cpp
  http_headers.cpp
  http_client.cpp
  curl_loop.cpp
)
target_include_directories(talvora_http PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvora_http PUBLIC talvora_url talvora_platform PkgConfig::CURL Threads::Threads)
