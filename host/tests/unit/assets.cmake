# Asset tables of test folders, their lookup, and the page-request serving rules.
set(assets_generated "${CMAKE_CURRENT_BINARY_DIR}/assets-data")
# Folders that git cannot hold (an empty one) or that are too many files to keep by hand.
file(MAKE_DIRECTORY "${assets_generated}/frontend-empty")
foreach(i RANGE 1 300)
  file(CONFIGURE OUTPUT "${assets_generated}/frontend-many/k${i}.txt" CONTENT "file ${i}\n")
endforeach()

talvora_embed_assets(assets_basic "${CMAKE_CURRENT_SOURCE_DIR}/data/frontend-basic"
                     FUNCTION basic_assets)
talvora_embed_assets(assets_single "${CMAKE_CURRENT_SOURCE_DIR}/data/frontend-single"
                     FUNCTION single_assets)
talvora_embed_assets(assets_empty "${assets_generated}/frontend-empty" FUNCTION empty_assets)
talvora_embed_assets(assets_many "${assets_generated}/frontend-many" FUNCTION many_assets)

talvora_add_test(assets_test
  SOURCES unit/assets_table_test.cpp unit/assets_serve_test.cpp
  LIBS assets_basic assets_single assets_empty assets_many talvora_frontend_assets
       PkgConfig::BROTLI Threads::Threads)
target_compile_definitions(assets_test PRIVATE
  ASSETS_GENERATED_DIR="${assets_generated}"
  TALVORA_FRONTEND_DIR="${TALVORA_FRONTEND_DIR}")
