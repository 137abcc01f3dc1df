# Flags shared by the three libraries, their tests, tools, benchmarks and fuzzers.

add_compile_options(-Wall -Wextra -Wshadow -Wvla -Wimplicit-fallthrough)
if(WERROR)
  add_compile_options(-Werror)
endif()

# The fuzz targets run under the address and undefined-behaviour sanitizers,
# and the libraries they instrument need those run-times at link time.
if(FUZZ AND NOT SANITIZE)
  message(STATUS "FUZZ=ON builds with SANITIZE=ON")
  set(SANITIZE ON)
endif()

if(SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang's function-type check needs the C++ part of its run-time in
    # every program, C clients of the libraries included, and exports type
    # information for each function type; gcc has no such check anyway.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
if(SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "FUZZ=ON needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()

# media_library(NAME SOURCES...): the shared library NAME with hidden
# visibility, whose public header marks its exports, plus NAME_static built
# from the same objects, through which tests, benchmarks and fuzz targets
# also reach the internals (kernels, tables) that the shared library hides.
# C++ internals never throw across the C API.
function(media_library name)
  add_library(${name}_objects OBJECT ${ARGN})
  string(TOUPPER ${name} upper)
  target_compile_definitions(${name}_objects PUBLIC ${upper}_BUILDING)
  target_compile_options(${name}_objects PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  # Every symbol resolved inside the library or its declared dependencies.
  # Not with clang's sanitizers: their run-time is linked into executables
  # only, and a shared library leaves its hooks for the program to resolve.
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (SANITIZE OR SANITIZE_THREAD OR FUZZ)))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objects>)
endfunction()

# media_include_directories(NAME PUBLIC_DIR PRIVATE_DIR): where the library's
# public header and its internal headers are found, for all three targets.
# Internal headers are visible to NAME_static users (tests, benchmarks).
function(media_include_directories name public_dir private_dir)
  target_include_directories(${name}_objects PUBLIC ${public_dir} ${private_dir})
  target_include_directories(${name} PUBLIC ${public_dir})
  target_include_directories(${name}_static PUBLIC ${public_dir} ${private_dir})
endfunction()

# media_link_libraries(NAME LIBS...): dependencies of all three targets.
function(media_link_libraries name)
  target_link_libraries(${name}_objects PUBLIC ${ARGN})
  target_link_libraries(${name} PUBLIC ${ARGN})
  target_link_libraries(${name}_static PUBLIC ${ARGN})
endfunction()

# media_fuzzer(NAME LIBRARY SOURCES...): a libFuzzer target when FUZZ is on.
# Without FUZZ the same entry point is linked with a replay driver, so the
# kept inputs run as an ordinary test under gcc.
function(media_fuzzer name lib)
  if(FUZZ)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARGN} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cc)
    # Kept inputs (fuzz/corpus/NAME/) and regression files replay under ctest.
    set(kept ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    if(EXISTS ${kept})
      add_test(NAME ${lib}.${name}.replay COMMAND ${name} ${kept})
      set_tests_properties(${lib}.${name}.replay PROPERTIES LABELS ${lib})
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${lib}_static)
endfunction()

# media_benchmark(NAME LIBRARY SOURCES...): a Google Benchmark program, when
# the package is there. Benchmarks are run by hand, never as tests.
function(media_benchmark name lib)
  if(NOT BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${lib}_static benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    MEDIA_CORPUS_DIR="${PROJECT_SOURCE_DIR}/testdata")
endfunction()

# Kernels for one instruction set live in files named *_<isa>.cc and are the
# only files compiled for it; the choice among them is made at run time.
function(media_simd_sources)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_sse2\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse2")
    elseif(src MATCHES "_ssse3\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mssse3")
    elseif(src MATCHES "_sse41\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    elseif(src MATCHES "_bmi2\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mbmi;-mbmi2;-mpopcnt")
    elseif(src MATCHES "_avx2\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mbmi2")
    endif()
  endforeach()
endfunction()

# media_tests(LIB [SOURCES...]): one GoogleTest executable per library from
# the sources named (tests/*_test.cc when none are), registered with CTest
# under the library's label so it can run alone (ctest -L corvel). Tests find
# the corpus in testdata/ and write only below a temporary folder.
function(media_tests lib)
  set(test_sources ${ARGN})
  if(NOT test_sources)
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  endif()
  if(NOT test_sources)
    return()
  endif()
  add_executable(${lib}_tests ${test_sources})
  target_link_libraries(${lib}_tests PRIVATE ${lib}_static GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${lib}_tests PRIVATE
    MEDIA_CORPUS_DIR="${PROJECT_SOURCE_DIR}/testdata"
    MEDIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MEDIA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${lib}_tests
    PROPERTIES LABELS ${lib}
    DISCOVERY_TIMEOUT 60)
endfunction()
