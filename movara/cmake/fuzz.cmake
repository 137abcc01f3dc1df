# Fuzz targets of the player: the demultiplexer and, through it, the decoders.
media_fuzzer(movara_fuzz_demux movara ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_demux.cc)

# The library is built without run-time type information, so the
# undefined-behaviour sanitizer's vtable check cannot run on its classes.
if(SANITIZE OR FUZZ)
  foreach(_target movara_fuzz_demux movara_tests movara_bench)
    if(TARGET ${_target})
      target_compile_options(${_target} PRIVATE -fno-sanitize=vptr)
    endif()
  endforeach()
endif()

# Coverage feedback needs the library's own code instrumented, not only the
# fuzz entry point.
if(FUZZ)
  target_compile_options(movara_objects PRIVATE -fsanitize=fuzzer-no-link)
endif()
