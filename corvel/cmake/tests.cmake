# The unit and corpus tests: one GoogleTest program, and the helpers they share.
set(CORVEL_TEST_SOURCES
  tests/arithmetic_test.cc
  tests/color_deconvert_test.cc
  tests/compress_test.cc
  tests/compress_tool_test.cc
  tests/core_test.cc
  tests/decode_pixels_test.cc
  tests/decompress_tool_test.cc
  tests/encoder_kernels_test.cc
  tests/encoder_tables_test.cc
  tests/fdct_test.cc
  tests/huffman_decoder_test.cc
  tests/idct_test.cc
  tests/marker_reader_test.cc
  tests/memory_manager_test.cc
  tests/quantizer_test.cc
  tests/regress_test.cc
  tests/robustness_test.cc
  tests/tools_test.cc
  tests/transcode_test.cc
  tests/upsample_test.cc)
list(TRANSFORM CORVEL_TEST_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
media_tests(corvel ${CORVEL_TEST_SOURCES})
target_sources(corvel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_support.cc)
target_link_libraries(corvel_tests PRIVATE corvel_support)
corvel_warnings(corvel_tests)
# The tool tests run the programs.
add_dependencies(corvel_tests corvel-compress corvel-decompress corvel-transcode)
