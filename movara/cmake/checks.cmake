# Checks on every target of the library's tree.
set(_movara_targets movara_objects movara_tests movara-demo movara-play movara_audio_bench movara_bench
    movara_fuzz_audio movara_fuzz_demux)

foreach(_target IN LISTS _movara_targets)
  if(NOT TARGET ${_target})
    continue()
  endif()
  # A function of one file is static or in an anonymous namespace; others
  # are declared in a header first.
  target_compile_options(${_target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>)
  # The library is built without run-time type information, so the
  # undefined-behaviour sanitizer's vtable check cannot run on its classes
  # in the programs that reach into them.
  if((SANITIZE OR FUZZ) AND NOT _target STREQUAL movara_objects)
    target_compile_options(${_target} PRIVATE -fno-sanitize=vptr)
  endif()
endforeach()
