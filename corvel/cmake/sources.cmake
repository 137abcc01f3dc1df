# The library's sources, by area. Kernels for one instruction set are the
# files named *_<isa>.cc (see media_simd_sources).
set(CORVEL_CORE_SOURCES
  core/cpu.cc
  core/error_manager.cc
  core/memory_manager.cc
  core/messages.cc
  core/natural_order.cc
  core/objects.cc
  core/qe_table.cc
  core/version.cc)

set(CORVEL_DECODER_SOURCES
  decoder/arithmetic_decoder.cc
  decoder/coef_controller.cc
  decoder/color_deconverter.cc
  decoder/data_source.cc
  decoder/decoder_master.cc
  decoder/decompress_api.cc
  decoder/huffman_decoder.cc
  decoder/huffman_progressive.cc
  decoder/huffman_sequential.cc
  decoder/huffman_tables.cc
  decoder/input_controller.cc
  decoder/inverse_dct.cc
  decoder/main_controller.cc
  decoder/marker_reader.cc
  decoder/merged_upsampler.cc
  decoder/post_controller.cc
  decoder/quantizer_one_pass.cc
  decoder/quantizer_two_pass.cc
  decoder/upsampler.cc)

set(CORVEL_ENCODER_SOURCES
  encoder/arithmetic_encoder.cc
  encoder/coef_buffer.cc
  encoder/color_converter.cc
  encoder/compress_api.cc
  encoder/destinations.cc
  encoder/downsampler.cc
  encoder/forward_dct.cc
  encoder/huffman_codes.cc
  encoder/huffman_encoder.cc
  encoder/marker_writer.cc
  encoder/parameters.cc
  encoder/pass_controller.cc
  encoder/preprocessor.cc
  encoder/row_buffer.cc
  encoder/standard_tables.cc
  encoder/transcoder.cc)

# Plain reference kernels and the tables that choose among the variants.
set(CORVEL_DSP_SOURCES
  dsp/color_scalar.cc
  dsp/fdct_scalar.cc
  dsp/huffman_encode.cc
  dsp/huffman_refine_scalar.cc
  dsp/idct_scalar.cc
  dsp/rgb_ycc_scalar.cc
  dsp/upsample_scalar.cc)

set(CORVEL_X86_SOURCES
  dsp/x86/color_avx2.cc
  dsp/x86/fdct_avx2.cc
  dsp/x86/fdct_sse2.cc
  dsp/x86/huffman_encode_avx2.cc
  dsp/x86/huffman_refine_bmi2.cc
  dsp/x86/huffman_refine_sse2.cc
  dsp/x86/idct_avx2.cc
  dsp/x86/rgb_ycc_avx2.cc
  dsp/x86/rgb_ycc_sse2.cc
  dsp/x86/rgb_ycc_ssse3.cc)

set(CORVEL_SOURCES ${CORVEL_CORE_SOURCES} ${CORVEL_DECODER_SOURCES} ${CORVEL_ENCODER_SOURCES} ${CORVEL_DSP_SOURCES}
    ${CORVEL_X86_SOURCES})
list(TRANSFORM CORVEL_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
