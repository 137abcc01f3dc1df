# Decode throughput of the video decoder (run by hand, and by bench/compare.sh).
media_benchmark(movara_bench movara ${CMAKE_CURRENT_SOURCE_DIR}/bench/video_bench.cc)
