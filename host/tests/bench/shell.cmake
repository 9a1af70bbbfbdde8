# Programs for scripts/bench.sh: the host built with the benchmark page, and a bare web view
# program that serves the same page as the baseline.
set(bench_page_dir "${CMAKE_CURRENT_BINARY_DIR}/bench-page")
foreach(file index.html bench.js)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/frontend/${file} ${bench_page_dir}/${file} COPYONLY)
endforeach()
# The 5 MiB script-like file that assets.cmake writes for its own benchmark.
if(NOT DEFINED assets_bench_script)
  message(FATAL_ERROR "bench/shell.cmake needs the script that bench/assets.cmake writes")
endif()
configure_file(${assets_bench_script} ${bench_page_dir}/big.js COPYONLY)
# A 16 MiB asset for the file-system figures' baseline: the 5 MiB script's first MiB over and
# over, which compresses quickly at build time.
if(NOT EXISTS ${bench_page_dir}/big16.bin)
  file(READ ${assets_bench_script} bench_mib LIMIT 1048576)
  string(REPEAT "${bench_mib}" 17 bench_big16)
  string(SUBSTRING "${bench_big16}" 0 16777216 bench_big16)
  file(WRITE ${bench_page_dir}/big16.bin "${bench_big16}")
  unset(bench_mib)
  unset(bench_big16)
endif()

talvora_embed_assets(talvora_bench_assets ${bench_page_dir})
talvora_test_program(talvora_bench talvora_bench_assets PAGE_CONSOLE)
# The HTTPS figures read from a test server whose certificate the test authority signed.
target_link_libraries(talvora_bench PRIVATE talvora_test_trust)

add_executable(bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
target_compile_definitions(bare_webview PRIVATE
  BARE_INDEX_HTML="${bench_page_dir}/index.html"
  BARE_BENCH_JS="${bench_page_dir}/bench.js"
  BARE_BIG_JS="${bench_page_dir}/big.js")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp PROPERTIES OBJECT_DEPENDS
  "${bench_page_dir}/index.html;${bench_page_dir}/bench.js;${bench_page_dir}/big.js")
target_link_libraries(bare_webview PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)

add_custom_target(bench_programs DEPENDS talvora_bench
  bare_webview talvora_test_http_server assets_bench update_bench)
