# The generator of embedded asset tables, and talvora_embed_assets() for the targets that use it.
add_executable(embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
target_include_directories(embed_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM Threads::Threads)

include(${CMAKE_CURRENT_LIST_DIR}/EmbedAssets.cmake)
