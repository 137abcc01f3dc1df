# Decoder output side: kernel benchmarks.
media_benchmark(corvel_output_kernels_bench corvel ${CMAKE_CURRENT_SOURCE_DIR}/bench/output_kernels_bench.cc)
