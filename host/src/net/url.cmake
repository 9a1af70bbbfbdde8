# URL parser. ICU does the UTS 46 processing of international domain names.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
add_library(talvora_url STATIC
  ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_idna.cpp
)
target_link_libraries(talvora_url PUBLIC talvora_platform PRIVATE PkgConfig::ICU)
