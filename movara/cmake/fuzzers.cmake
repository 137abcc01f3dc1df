# Fuzz targets: the audio decoder alone, and the demultiplexer with the
# decoders behind it. Their corpora hold seeds only; inputs that once broke
# the player are in tests/regress/.
media_fuzzer(movara_fuzz_audio movara ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_audio.cc)
media_fuzzer(movara_fuzz_demux movara ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_demux.cc)

# Coverage feedback needs the library's own code instrumented, not only the
# fuzz entry points.
if(FUZZ)
  target_compile_options(movara_objects PRIVATE -fsanitize=fuzzer-no-link)
endif()
