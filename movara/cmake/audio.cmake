# The audio decoder's benchmark and fuzz target.
media_benchmark(movara_audio_bench movara ${CMAKE_CURRENT_SOURCE_DIR}/bench/audio_bench.cc)
media_fuzzer(movara_fuzz_audio movara ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_audio.cc)
if((SANITIZE OR FUZZ) AND TARGET movara_fuzz_audio)
  target_compile_options(movara_fuzz_audio PRIVATE -fno-sanitize=vptr)
endif()
