# Speed measurements, run by hand (never as tests).
foreach(_name decode_bench encode_bench entropy_decode_bench output_kernels_bench quantize_bench transcode_bench)
  media_benchmark(corvel_${_name} corvel ${CMAKE_CURRENT_SOURCE_DIR}/bench/${_name}.cc)
  if(TARGET corvel_${_name})
    target_link_libraries(corvel_${_name} PRIVATE corvel_support)
    corvel_warnings(corvel_${_name})
  endif()
endforeach()
