# Benchmarks, run by hand (see bench/compare.sh).
media_benchmark(brennic_io_bench brennic ${CMAKE_CURRENT_SOURCE_DIR}/bench/io_bench.cc)
# LZW reading and writing, without and with the predictor; PackBits beside it.
media_benchmark(brennic_lzw_bench brennic ${CMAKE_CURRENT_SOURCE_DIR}/bench/lzw_bench.cc)
# RGBA conversion of a given file (compare.sh).
media_benchmark(brennic_rgba_bench brennic ${CMAKE_CURRENT_SOURCE_DIR}/bench/rgba_bench.cc)
# Fax decoding and encoding of A4 pages (compare.sh also reads its files with ffmpeg).
media_benchmark(brennic_fax_bench brennic ${CMAKE_CURRENT_SOURCE_DIR}/bench/fax_bench.cc)
