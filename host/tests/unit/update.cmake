# The updater's parts without a display; signatures come from the minisign tool at run time.
talvora_add_test(update_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/update_signature_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_updater_test.cpp
  LIBS talvora_update talvora_test_support PkgConfig::SODIUM
  LABELS threads)
