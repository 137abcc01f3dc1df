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
