# The LZW codec and the predictor: codec-level benchmark.
media_benchmark(brennic_lzw_bench brennic ${CMAKE_CURRENT_SOURCE_DIR}/bench/lzw_bench.cc)
