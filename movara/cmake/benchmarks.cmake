# Decode throughput of the audio and the video decoder (run by hand, and by
# bench/compare.sh and bench/compare_audio.sh).
media_benchmark(movara_audio_bench movara ${CMAKE_CURRENT_SOURCE_DIR}/bench/audio_bench.cc)
media_benchmark(movara_bench movara ${CMAKE_CURRENT_SOURCE_DIR}/bench/video_bench.cc)
