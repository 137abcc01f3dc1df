# The demonstration finds the small movie the project ships.
target_compile_definitions(movara-demo PRIVATE MOVARA_DEMO_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tools/data")
