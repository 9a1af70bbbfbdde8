# Serving a 5 MiB script from an embedded table, beside copying the same bytes from memory.
set(assets_bench_dir "${CMAKE_CURRENT_BINARY_DIR}/assets-bench/frontend")
set(assets_bench_script "${assets_bench_dir}/_next/static/chunks/big.js")
# Script-like text: random characters from a skewed alphabet, with some letters standing for the
# words that fill minified code, so that it compresses about as well as a real bundle.
string(RANDOM LENGTH 2600000 RANDOM_SEED 20250101
       ALPHABET "aaabcdeeeefghiiklmnnoopqrrssttuuvwxyzABCDEFGHILMNOPRSTU0123456789__$$((()))..,,,,;;;;==++<<>>??!!&&||{{}}[[]]\"\"''     QQQQWWWWZZZZXXXXJJJJVVYYKK"
       assets_bench_js)
foreach(pair "Q=function(" "W=return " "Z=this." "X=const " "J=.prototype." "V=undefined"
        "Y=document." "K==>{" ";;=;\n")
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} from)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 to)
  string(REPLACE "${from}" "${to}" assets_bench_js "${assets_bench_js}")
endforeach()
string(SUBSTRING "${assets_bench_js}" 0 5242880 assets_bench_js)
file(WRITE "${assets_bench_script}.new" "${assets_bench_js}")
file(COPY_FILE "${assets_bench_script}.new" "${assets_bench_script}" ONLY_IF_DIFFERENT)
file(REMOVE "${assets_bench_script}.new")
unset(assets_bench_js)

talvora_embed_assets(assets_bench_table "${assets_bench_dir}" FUNCTION bench_assets)
add_executable(assets_bench ${CMAKE_CURRENT_LIST_DIR}/assets_bench.cpp)
target_link_libraries(assets_bench PRIVATE assets_bench_table benchmark::benchmark)
