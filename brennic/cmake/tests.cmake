# The GoogleTest program of the library (ctest -L brennic).
media_tests(brennic
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/handle_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/tag_registry_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/directory_model_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/directory_read_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/image_io_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/lzw_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/fax_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/predictor_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/byte_codecs_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/printer_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/logluv_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/info_tool_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/regress_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/copy_tool_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/write_faults_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/concurrency_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/public_header_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/rgba_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/convert_tool_test.cc)

# A client that links the static archive as any program would, without a
# whole-archive option: the codec table names every built codec directly, so
# linking it brings them all.
add_executable(brennic_static_client ${CMAKE_CURRENT_SOURCE_DIR}/tests/static_client.c)
target_include_directories(brennic_static_client PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(brennic_static_client PRIVATE $<TARGET_FILE:brennic_static> Threads::Threads)
add_dependencies(brennic_static_client brennic_static)
set_target_properties(brennic_static_client PROPERTIES LINKER_LANGUAGE CXX)
add_test(NAME brennic.static_client_has_every_codec
         COMMAND brennic_static_client ${CMAKE_CURRENT_BINARY_DIR}/static_client.tif)
set_tests_properties(brennic.static_client_has_every_codec PROPERTIES LABELS brennic)
