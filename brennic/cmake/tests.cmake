# The GoogleTest program of the library (ctest -L brennic).
media_tests(brennic
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/handle_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/tag_registry_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/directory_model_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/directory_read_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/image_io_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/lzw_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/predictor_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/regress_test.cc)
