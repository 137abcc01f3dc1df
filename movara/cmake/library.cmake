# The library, stage by stage: what every stage shares, the demultiplexer,
# the audio and video decoders, and the player that owns them. Each folder
# includes only those before it.
set(MOVARA_SOURCES
  base/cpu.cc
  base/mpeg_error.cc

  demux/mpeg_channel.cc
  demux/mpeg_system.cc

  audio/audio_clock.cc
  audio/audio_decoder.cc
  audio/layer12.cc
  audio/layer3.cc
  audio/layer3_huffman.cc
  audio/layer3_hybrid.cc
  audio/layer3_hybrid_avx2.cc
  audio/layer3_hybrid_sse2.cc
  audio/layer3_sideinfo.cc
  audio/layer3_spectrum.cc
  audio/layer3_tables.cc
  audio/mix.cc
  audio/mix_avx2.cc
  audio/mix_sse2.cc
  audio/mpeg_ring.cc
  audio/synthesis.cc
  audio/synthesis_avx2.cc
  audio/synthesis_sse2.cc

  video/coefficients_avx2.cc
  video/dsp.cc
  video/dsp_sse2.cc
  video/filters.cc
  video/idct_avx2.cc
  video/macroblock.cc
  video/picture_decoder.cc
  video/video_decoder.cc
  video/vlc_tables.cc
  video/yuv_display.cc
  video/yuv_display_avx2.cc

  player/api.cc
  player/mpeg.cc
  player/version.cc)
list(TRANSFORM MOVARA_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

media_simd_sources(${MOVARA_SOURCES})
media_library(movara ${MOVARA_SOURCES})
media_include_directories(movara ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
media_link_libraries(movara PkgConfig::SDL Threads::Threads)
