# Encoder: the compression tool and the encoding benchmarks.
add_executable(corvel-compress ${CMAKE_CURRENT_SOURCE_DIR}/tools/corvel_compress.cc)
target_link_libraries(corvel-compress PRIVATE corvel)
if(TARGET corvel_tests)
  add_dependencies(corvel_tests corvel-compress)
endif()
media_benchmark(corvel_encode_bench corvel ${CMAKE_CURRENT_SOURCE_DIR}/bench/encode_bench.cc)
media_fuzzer(corvel_fuzz_compress corvel ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_compress.cc)
