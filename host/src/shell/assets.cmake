# The asset table's lookup and the page-request serving rules (talvora_assets), and the table of
# the front-end folder that the program embeds (talvora_frontend_assets).
add_library(talvora_assets STATIC
  ${CMAKE_CURRENT_LIST_DIR}/assets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serve.cpp
)
target_include_directories(talvora_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvora_assets PUBLIC talvora_platform PRIVATE PkgConfig::BROTLI)

talvora_embed_assets(talvora_frontend_assets "${TALVORA_FRONTEND_DIR}")
