# Command-line tools.
add_executable(brennic-demo ${CMAKE_CURRENT_SOURCE_DIR}/tools/brennic_demo.cc)
target_link_libraries(brennic-demo PRIVATE brennic)
add_executable(brennic-copy ${CMAKE_CURRENT_SOURCE_DIR}/tools/brennic_copy.cc
                            ${CMAKE_CURRENT_SOURCE_DIR}/tools/tool_support.cc)
target_link_libraries(brennic-copy PRIVATE brennic)
add_executable(brennic-convert ${CMAKE_CURRENT_SOURCE_DIR}/tools/brennic_convert.cc
                               ${CMAKE_CURRENT_SOURCE_DIR}/tools/tool_support.cc)
target_link_libraries(brennic-convert PRIVATE brennic)
foreach(tool brennic-copy brennic-convert)
  target_include_directories(${tool} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endforeach()
