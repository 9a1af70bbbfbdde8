talvora_add_test(args_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/args_test.cpp
  LIBS talvora_args)
