# The programs: the demonstration on the small movie the project ships, and
# the player (a window with sound, or frames and sound written to files).
add_executable(movara-demo ${CMAKE_CURRENT_SOURCE_DIR}/tools/movara_demo.cc)
target_link_libraries(movara-demo PRIVATE movara)
target_compile_definitions(movara-demo PRIVATE MOVARA_DEMO_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tools/data")

add_executable(movara-play ${CMAKE_CURRENT_SOURCE_DIR}/tools/movara_play.cc)
target_link_libraries(movara-play PRIVATE movara)
# The stream tables it reads headers with (header-only, nothing linked).
target_include_directories(movara-play PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

foreach(_tool movara-demo movara-play)
  target_compile_definitions(${_tool} PRIVATE MOVARA_TOOL_VERSION="${MOVARA_VERSION}")
endforeach()

# The tests run the player.
if(TARGET movara_tests)
  add_dependencies(movara_tests movara-play movara-demo)
endif()
