# The test program. Regression inputs live in tests/regress/ with the table
# (EXPECTED.tsv) that regress_test.cc reads.
set(MOVARA_TEST_SOURCES
  audio_accuracy_test.cc
  audio_clock_test.cc
  audio_decoder_test.cc
  audio_dsp_test.cc
  audio_layer3_test.cc
  audio_playback_test.cc
  audio_ring_test.cc
  demux_test.cc
  display_test.cc
  dsp_test.cc
  play_tool_test.cc
  player_test.cc
  regress_test.cc
  threads_test.cc
  video_test.cc
  yuv_display_test.cc)
list(TRANSFORM MOVARA_TEST_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/)
media_tests(movara ${MOVARA_TEST_SOURCES})
