# The library's sources, by stage (see ARCHITECTURE.md).
set(BRENNIC_SOURCES
  # Handle, messages, memory, byte order.
  ${CMAKE_CURRENT_SOURCE_DIR}/core/open.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/core/messages.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/core/memory.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/core/swab.cc
  # Tag table and registry, directory model, reader, writer, chain, printer.
  ${CMAKE_CURRENT_SOURCE_DIR}/core/tag_table.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/core/field_registry.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/core/directory.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/core/dir_read.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/core/dir_write.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/core/directory_chain.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/core/dir_print.cc
  # Image geometry, codec framework, data read and write.
  ${CMAKE_CURRENT_SOURCE_DIR}/image/geometry.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/image/codec.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/image/read.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/image/write.cc
  # RGBA reader, its row kernels and the colour conversions.
  ${CMAKE_CURRENT_SOURCE_DIR}/image/rgba.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/image/rgba_kernels.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/image/rgba_kernels_ssse3.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/image/color.cc
  # Codecs and their kernels.
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/lzw.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/packbits.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/thunderscan.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/next.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/logluv.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/logluv_uv_table.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/fax3.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/fax3_tables.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/predictor.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/predictor_kernels.cc
  # Platform openers and file procedures.
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/posix_file.cc)
