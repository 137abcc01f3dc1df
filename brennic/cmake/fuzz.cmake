# Fuzz target of the directory reader and the data readers.
media_fuzzer(brennic_fuzz_read brennic ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_read.cc)
# The library's own code needs the coverage instrumentation for the fuzzer to
# find its way through it.
if(FUZZ)
  target_compile_options(brennic_objects PRIVATE -fsanitize=fuzzer-no-link)
endif()
# Fuzz target of the directory writer fed with whatever the reader makes of
# the input.
media_fuzzer(brennic_fuzz_rewrite brennic ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_rewrite.cc)
