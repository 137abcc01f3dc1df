# The demonstration finds the small movie the project ships.
target_compile_definitions(movara-demo PRIVATE MOVARA_DEMO_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tools/data")

# The player tool: a window with sound, or frames and sound written to files.
add_executable(movara-play ${CMAKE_CURRENT_SOURCE_DIR}/tools/movara_play.cc)
target_link_libraries(movara-play PRIVATE movara)
if(TARGET movara_tests)
  add_dependencies(movara_tests movara-play)
endif()

# The programs' --version.
foreach(_tool movara-demo movara-play)
  target_compile_definitions(${_tool} PRIVATE MOVARA_TOOL_VERSION="${MOVARA_VERSION}")
endforeach()
