# Decoder front and core: shared test helpers and the decoding fuzz target.
if(TARGET corvel_tests)
  target_sources(corvel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_support.cc)
endif()
