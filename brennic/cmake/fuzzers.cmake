# Fuzz targets; without FUZZ their seeds (fuzz/corpus/NAME/) replay under
# ctest. What each does to an input is in tests/fuzz_harness.h, which also
# serves the regression inputs of tests/regress/.
media_fuzzer(brennic_fuzz_read brennic ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_read.cc)
media_fuzzer(brennic_fuzz_decode brennic ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_decode.cc)
media_fuzzer(brennic_fuzz_rewrite brennic ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_rewrite.cc)
# The RGBA reader over every kind of image the decode seeds hold, and more.
media_fuzzer(brennic_fuzz_rgba brennic ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_rgba.cc)
foreach(target brennic_fuzz_read brennic_fuzz_decode brennic_fuzz_rewrite brennic_fuzz_rgba)
  # The harnesses read memory through the tests' in-memory file, whose header
  # also serves corpus lookups.
  target_compile_definitions(${target} PRIVATE MEDIA_CORPUS_DIR="${PROJECT_SOURCE_DIR}/testdata")
endforeach()
# The library's own code needs the coverage instrumentation for the fuzzer to
# find its way through it.
if(FUZZ)
  target_compile_options(brennic_objects PRIVATE -fsanitize=fuzzer-no-link)
endif()
