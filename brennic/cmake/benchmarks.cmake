# Benchmarks, run by hand (see bench/compare.sh).
media_benchmark(brennic_io_bench brennic ${CMAKE_CURRENT_SOURCE_DIR}/bench/io_bench.cc)
# LZW reading and writing, without and with the predictor; PackBits beside it.
media_benchmark(brennic_lzw_bench brennic ${CMAKE_CURRENT_SOURCE_DIR}/bench/lzw_bench.cc)
# RGBA conversion of a given file (compare.sh).
media_benchmark(brennic_rgba_bench brennic ${CMAKE_CURRENT_SOURCE_DIR}/bench/rgba_bench.cc)
