# The audio decoder's benchmark and fuzz target.
media_benchmark(movara_audio_bench movara ${CMAKE_CURRENT_SOURCE_DIR}/bench/audio_bench.cc)
media_fuzzer(movara_fuzz_audio movara ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_audio.cc)

# Built without run-time type information: no vtable check for its classes.
if(SANITIZE OR FUZZ)
  foreach(_target movara_fuzz_audio movara_audio_bench)
    if(TARGET ${_target})
      target_compile_options(${_target} PRIVATE -fno-sanitize=vptr)
    endif()
  endforeach()
endif()
