# Decoder output side: the decompression tool, the decode and kernel
# benchmarks, the whole-decode fuzz target, and the decoding part of the demo.
add_executable(corvel-decompress ${CMAKE_CURRENT_SOURCE_DIR}/tools/corvel_decompress.cc)
target_link_libraries(corvel-decompress PRIVATE corvel)

media_benchmark(corvel_decode_bench corvel ${CMAKE_CURRENT_SOURCE_DIR}/bench/decode_bench.cc)
media_benchmark(corvel_output_kernels_bench corvel ${CMAKE_CURRENT_SOURCE_DIR}/bench/output_kernels_bench.cc)
media_fuzzer(corvel_fuzz_decode_pixels corvel ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_decode_pixels.cc)
target_sources(corvel-demo PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo_decode.cc)
