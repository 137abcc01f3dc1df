# Command-line tools. They share tools/tool_support (messages, usage,
# version and number parsing).
add_executable(brennic-demo ${CMAKE_CURRENT_SOURCE_DIR}/tools/brennic_demo.cc)
target_link_libraries(brennic-demo PRIVATE brennic)
foreach(tool copy convert info)
  add_executable(brennic-${tool} ${CMAKE_CURRENT_SOURCE_DIR}/tools/brennic_${tool}.cc
                                 ${CMAKE_CURRENT_SOURCE_DIR}/tools/tool_support.cc)
  target_link_libraries(brennic-${tool} PRIVATE brennic)
  target_include_directories(brennic-${tool} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endforeach()
