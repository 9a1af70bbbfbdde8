# An install into a temporary prefix, checked for the program, its desktop entry and its icons.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME install_layout
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_install.py)
set_tests_properties(install_layout PROPERTIES LABELS unit TIMEOUT 120
  ENVIRONMENT "TALVORA_BUILD=${CMAKE_BINARY_DIR};TALVORA_PROGRAM=$<TARGET_FILE:talvora>")
