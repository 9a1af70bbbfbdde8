talvora_add_test(url_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
  LIBS talvora_url nlohmann_json::nlohmann_json)
