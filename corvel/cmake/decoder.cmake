# Decoder front and core: shared test helpers and the decoding fuzz target.
if(TARGET corvel_tests)
  target_sources(corvel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_support.cc)
endif()

# Coverage feedback needs the library itself instrumented, not only the target.
if(FUZZ)
  target_compile_options(corvel_objects PRIVATE -fsanitize=fuzzer-no-link)
endif()
media_fuzzer(corvel_fuzz_decode corvel ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_decode.cc)
media_benchmark(corvel_entropy_decode_bench corvel ${CMAKE_CURRENT_SOURCE_DIR}/bench/entropy_decode_bench.cc)
