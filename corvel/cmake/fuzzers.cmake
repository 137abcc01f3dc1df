# Fuzz targets of every decoder of outside input, and of compression
# settings. Without FUZZ they replay their kept inputs as tests.

# Coverage feedback needs the library itself instrumented, not only the target.
if(FUZZ)
  target_compile_options(corvel_objects PRIVATE -fsanitize=fuzzer-no-link)
endif()
foreach(_name fuzz_decode fuzz_decode_pixels fuzz_compress)
  media_fuzzer(corvel_${_name} corvel ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${_name}.cc)
  target_link_libraries(corvel_${_name} PRIVATE corvel_support)
  corvel_warnings(corvel_${_name})
endforeach()

# Inputs that once went wrong replay through the targets too (what each must
# do is in tests/regress_test.cc).
if(NOT FUZZ)
  foreach(_kind decode compress)
    add_test(NAME corvel.corvel_fuzz_${_kind}.regress
             COMMAND corvel_fuzz_${_kind} ${CMAKE_CURRENT_SOURCE_DIR}/tests/regress/${_kind})
    set_tests_properties(corvel.corvel_fuzz_${_kind}.regress PROPERTIES LABELS corvel)
  endforeach()
endif()
