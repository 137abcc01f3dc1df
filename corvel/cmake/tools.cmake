# Command-line programs: compression, decompression, transcoding and the demo.
add_executable(corvel-compress ${CMAKE_CURRENT_SOURCE_DIR}/tools/corvel_compress.cc)
add_executable(corvel-decompress ${CMAKE_CURRENT_SOURCE_DIR}/tools/corvel_decompress.cc)
add_executable(corvel-transcode ${CMAKE_CURRENT_SOURCE_DIR}/tools/corvel_transcode.cc ${CMAKE_CURRENT_SOURCE_DIR}/tools/coef_transform.cc)
add_executable(corvel-demo ${CMAKE_CURRENT_SOURCE_DIR}/tools/corvel_demo.cc ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo_decode.cc)
foreach(_tool corvel-compress corvel-decompress corvel-transcode corvel-demo)
  target_link_libraries(${_tool} PRIVATE corvel corvel_support)
  corvel_warnings(${_tool})
endforeach()
