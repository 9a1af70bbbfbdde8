# The program built with the end-to-end test page, writing the page's console to standard output.
talvora_embed_assets(talvora_e2e_assets ${CMAKE_CURRENT_LIST_DIR}/frontend)
talvora_test_program(talvora_e2e talvora_e2e_assets PAGE_CONSOLE)
# The page's requests go to test servers whose certificates the test authority signed.
target_link_libraries(talvora_e2e PRIVATE talvora_test_trust)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(e2e_env "TALVORA_E2E_PROGRAM=$<TARGET_FILE:talvora_e2e>"
  "TALVORA_DEFAULT_SERVER_URL=${TALVORA_DEFAULT_SERVER_URL}")
if(TARGET talvora_test_http_server)
  list(APPEND e2e_env "TALVORA_TEST_HTTP_SERVER=$<TARGET_FILE:talvora_test_http_server>"
    "TALVORA_TEST_TLS_DIR=${TALVORA_TEST_TLS_DIR}")
endif()
set(e2e_timeout 600)
if(TALVORA_SANITIZE STREQUAL "address")
  # The program's leaks are checked as it ends, except what the libraries under the window leave
  # behind (the suppressions; they need whole stacks). Reports go to files, so that a test reading
  # the program's standard error is not misled and scripts/test.sh can show every one.
  set(e2e_reports "${CMAKE_BINARY_DIR}/sanitizer-reports")
  file(MAKE_DIRECTORY "${e2e_reports}")
  list(APPEND e2e_env
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../sanitizers/lsan_program.supp:fast_unwind_on_malloc=0:print_suppressions=0:log_path=${e2e_reports}/program"
    "TALVORA_E2E_TIME_SCALE=3")
  set(e2e_timeout 1800)
endif()
foreach(suite shell window_state stream config update services windows shell_group)
  if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_${suite}.py)
    continue()
  endif()
  add_test(NAME e2e_${suite}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v test_${suite}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  # One window suite at a time: they share the display and its window manager.
  set_tests_properties(e2e_${suite} PROPERTIES LABELS e2e TIMEOUT ${e2e_timeout} RESOURCE_LOCK display
    ENVIRONMENT "${e2e_env}")
endforeach()
set_tests_properties(e2e_stream PROPERTIES FIXTURES_REQUIRED tls_files)
