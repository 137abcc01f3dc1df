# LZW reading and writing, without and with the predictor (see bench/compare.sh).
media_benchmark(brennic_lzw_bench brennic ${CMAKE_CURRENT_SOURCE_DIR}/bench/lzw_bench.cc)
# Fuzz target that decodes every strip and tile (every codec, above all LZW
# with its predictors); kept inputs replay under ctest.
media_fuzzer(brennic_fuzz_decode brennic ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_decode.cc)
# It reads memory through the tests' in-memory file, whose header also
# serves corpus lookups.
target_compile_definitions(brennic_fuzz_decode PRIVATE MEDIA_CORPUS_DIR="${PROJECT_SOURCE_DIR}/testdata")
