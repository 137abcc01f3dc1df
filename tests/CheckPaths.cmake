# cmake -DSOURCE_DIR=... -DBINARY_DIR=... -P CheckPaths.cmake
#
# Nothing the build or the tests read lies outside the repository (or the
# build folder): a clone alone must pass its tests. Looks at
#  - the cache entries and compile definitions that name data folders
#    (MEDIA_CORPUS_DIR and the like), as the build actually uses them;
#  - the tree's CMake, script, test, benchmark and fuzz sources, for paths
#    that climb out of it or name folders of the machine they were written on.
# Prints every offending place; fails if there is one.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckPaths.cmake: ${var} is not set")
  endif()
  file(REAL_PATH "${${var}}" ${var})
endforeach()

set(problems 0)
function(problem text)
  message("${text}")
  math(EXPR n "${problems} + 1")
  set(problems ${n} PARENT_SCOPE)
endfunction()

# inside(RESULT PATH): PATH, made absolute against the build folder, is in
# the source tree or the build tree.
function(inside result path)
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE abs)
  set(ok FALSE)
  foreach(root "${SOURCE_DIR}" "${BINARY_DIR}")
    cmake_path(IS_PREFIX root "${abs}" NORMALIZE is_in)
    if(is_in)
      set(ok TRUE)
    endif()
  endforeach()
  set(${result} ${ok} PARENT_SCOPE)
endfunction()

# 1. Cache entries naming data, corpus or test folders.
set(checked 0)
file(STRINGS "${BINARY_DIR}/CMakeCache.txt" cache REGEX "^[A-Za-z0-9_]*(CORPUS|TESTDATA|TEST_DATA|DATA_DIR)[A-Za-z0-9_]*:[A-Z]+=")
foreach(entry IN LISTS cache)
  if(entry MATCHES "^([^:]+):[A-Z]+=(.+)$")
    math(EXPR checked "${checked} + 1")
    inside(ok "${CMAKE_MATCH_2}")
    if(NOT ok)
      problem("cache entry ${CMAKE_MATCH_1} points outside the repository: ${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()

# 2. Compile definitions of data folders, as the generated build files hold
#    them (Makefiles: flags.make; Ninja: build.ninja).
file(GLOB_RECURSE flag_files "${BINARY_DIR}/*/flags.make")
if(EXISTS "${BINARY_DIR}/build.ninja")
  list(APPEND flag_files "${BINARY_DIR}/build.ninja")
endif()
set(definition_regex "-D([A-Za-z0-9_]*(DIR|DATA|CORPUS)[A-Za-z0-9_]*)=[\\\\]*\"?([^\"\\\\ ]+)")
set(seen "")
foreach(f IN LISTS flag_files)
  file(STRINGS "${f}" lines REGEX "-D[A-Za-z0-9_]*(DIR|DATA|CORPUS)")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "${definition_regex}" definitions "${line}")
    foreach(d IN LISTS definitions)
      string(REGEX MATCH "${definition_regex}" _ "${d}")
      set(name "${CMAKE_MATCH_1}")
      set(value "${CMAKE_MATCH_3}")
      if("${name}=${value}" IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${name}=${value}")
      math(EXPR checked "${checked} + 1")
      inside(ok "${value}")
      if(NOT ok)
        problem("compile definition ${name} points outside the repository: ${value} (${f})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(NOT seen MATCHES "MEDIA_CORPUS_DIR=")
  problem("no MEDIA_CORPUS_DIR compile definition found in the build files: this check sees nothing")
endif()

# 3. The tree's own files.
set(patterns
  "\\.\\./+shared"                 # the corpus folder beside the clone
  "shared/corpus"
  "/work/(shared|main|wt)/"        # the machine the tree was written on
  "_DIR}?\"?[ ]*\"?/\\.\\./")      # a tree variable climbing out of the tree
set(globs "")
foreach(dir corvel brennic movara tests cmake scripts examples)
  foreach(ext txt cmake sh cc h hh c cpp in json)
    list(APPEND globs "${SOURCE_DIR}/${dir}/*.${ext}")
  endforeach()
endforeach()
file(GLOB_RECURSE tree_files ${globs})
list(APPEND tree_files "${SOURCE_DIR}/CMakeLists.txt")
if(EXISTS "${SOURCE_DIR}/CMakePresets.json")
  list(APPEND tree_files "${SOURCE_DIR}/CMakePresets.json")
endif()
list(FILTER tree_files EXCLUDE REGEX "/tests/CheckPaths\\.cmake$")
list(LENGTH tree_files file_count)
foreach(f IN LISTS tree_files)
  foreach(p IN LISTS patterns)
    file(STRINGS "${f}" hits REGEX "${p}")
    foreach(hit IN LISTS hits)
      file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
      string(STRIP "${hit}" hit)
      problem("${rel}: path outside the repository: ${hit}")
    endforeach()
  endforeach()
endforeach()

message("checked ${checked} data paths of the build and ${file_count} files of the tree")
if(problems GREATER 0)
  message(FATAL_ERROR "${problems} path(s) lead outside the repository")
endif()
