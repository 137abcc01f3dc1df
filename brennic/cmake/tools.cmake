# Command-line tools.
add_executable(brennic-demo ${CMAKE_CURRENT_SOURCE_DIR}/tools/brennic_demo.cc)
target_link_libraries(brennic-demo PRIVATE brennic)
add_executable(brennic-copy ${CMAKE_CURRENT_SOURCE_DIR}/tools/brennic_copy.cc)
target_link_libraries(brennic-copy PRIVATE brennic)
add_executable(brennic-info ${CMAKE_CURRENT_SOURCE_DIR}/tools/brennic_info.cc)
target_link_libraries(brennic-info PRIVATE brennic)
