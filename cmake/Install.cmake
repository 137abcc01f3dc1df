# Installation of the three libraries as system libraries:
#   lib/lib<name>.so.<major> -> lib<name>.so.<version>, lib<name>.so (development link)
#   include/<name>/<name>.h   (one folder per library; -I<prefix>/include/<name>)
#   lib/pkgconfig/<name>.pc   lib/cmake/<name>/ (find_package(<name>): <name>::<name>)
#   bin/<name>-<tool>         share/man/man1/<name>-<tool>.1 (made from the tool's --help)
# Everything here works on the targets the library folders define, so those
# folders need no install code of their own. Any executable named
# <name>-<something> is a user tool and is installed, except <name>-demo.
#
# Versions: what each library reports of itself. corvel's version stamp
# (message 76 of its table, and its release number) and brennic's
# TIFFGetVersion text; movara has a release number (1) and no text yet. The
# installed-client test checks the texts against these numbers, so a library
# that changes its text changes them too.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MEDIA_CORVEL_VERSION 1.0.0)
set(MEDIA_BRENNIC_VERSION 4.0.1)
set(MEDIA_MOVARA_VERSION 1.0.0)

# corvel and movara keep a release number, bumped with each interface change:
# the soname's major number follows it.
foreach(_media_release corvel:core/version.cc movara:player/version.cc)
  string(REPLACE ":" ";" _media_release "${_media_release}")
  list(GET _media_release 0 _media_lib)
  list(GET _media_release 1 _media_file)
  set(_media_file "${PROJECT_SOURCE_DIR}/${_media_lib}/${_media_file}")
  if(EXISTS "${_media_file}")
    file(STRINGS "${_media_file}" _media_line REGEX "kLibraryRelease = [0-9]+")
    string(REGEX MATCH "[0-9]+" _media_number "${_media_line}")
    string(TOUPPER ${_media_lib} _media_upper)
    if(_media_number AND NOT MEDIA_${_media_upper}_VERSION MATCHES "^${_media_number}\\.")
      message(WARNING "${_media_lib}: release ${_media_number} in ${_media_file}, "
                      "but version ${MEDIA_${_media_upper}_VERSION} here: the soname must follow the release")
    endif()
  endif()
endforeach()

set(MEDIA_CORVEL_DESCRIPTION "JPEG codec with a flat C interface")
set(MEDIA_BRENNIC_DESCRIPTION "TIFF and BigTIFF file library with a flat C interface")
set(MEDIA_MOVARA_DESCRIPTION "MPEG-1 player on SDL 1.2 with a flat C interface")

# One line for a manual page whose tool prints no description of its own.
set(MEDIA_SUMMARY_corvel-compress "compress a PPM or PGM image to a JPEG file")
set(MEDIA_SUMMARY_corvel-decompress "decompress a JPEG file to a PPM, PGM or PAM image")
set(MEDIA_SUMMARY_corvel-transcode "rewrite a JPEG file losslessly: new coding, scans, segments or orientation")
set(MEDIA_SUMMARY_brennic-copy "copy the directories of TIFF files into one TIFF or BigTIFF file")
set(MEDIA_SUMMARY_brennic-convert "convert a TIFF directory to a PPM or PAM image")
set(MEDIA_SUMMARY_brennic-info "describe the directories of TIFF files and check that their image data decodes")
set(MEDIA_SUMMARY_movara-play "play an MPEG-1 movie, or write its frames and sound to files")

option(INSTALL_MAN_PAGES "Make and install a manual page for every tool" ON)

# Relative to an installed tool: lib/ beside bin/, wherever the prefix is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_media_tool_rpath "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _media_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set(_media_tool_rpath "$ORIGIN/${_media_bin_to_lib}")
endif()

# The tools installed, for the tests (global property MEDIA_INSTALLED_TOOLS).
set_property(GLOBAL PROPERTY MEDIA_INSTALLED_TOOLS "")

# media_directory_targets(RESULT DIR): the targets defined in DIR and in all
# the folders below it that the build adds.
function(media_directory_targets result dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    media_directory_targets(more ${sub})
    list(APPEND found ${more})
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

function(media_install lib)
  string(TOUPPER ${lib} upper)
  set(version ${MEDIA_${upper}_VERSION})
  string(REGEX MATCH "^[0-9]+" major "${version}")
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${lib})

  set_target_properties(${lib} PROPERTIES VERSION ${version} SOVERSION ${major})

  # Inside the build the header comes from the source folder; once
  # installed, from the library's own include folder.
  get_target_property(includes ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  set(interface_includes "")
  foreach(dir IN LISTS includes)
    if(dir MATCHES "^\\$<")
      list(APPEND interface_includes "${dir}")
    else()
      list(APPEND interface_includes "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  list(APPEND interface_includes "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${lib}>")
  set_target_properties(${lib} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${interface_includes}")

  install(TARGETS ${lib} EXPORT ${lib}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${lib}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${lib} COMPONENT Development
    FILES_MATCHING PATTERN "*.h")

  # CMake package: the targets, the config that finds their dependencies,
  # and a version file (a new major version is a new interface).
  install(EXPORT ${lib}Targets NAMESPACE ${lib}:: DESTINATION ${package_dir} COMPONENT Development)
  set(MEDIA_PACKAGE ${lib})
  if(lib STREQUAL "movara")
    set(MEDIA_PACKAGE_DEPENDENCIES [=[
find_dependency(Threads)
# SDL 1.2, as the library was built: through pkg-config (sdl.pc), else
# through CMake's own module for SDL 1.2.
if(NOT TARGET PkgConfig::SDL)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(SDL QUIET IMPORTED_TARGET "sdl>=1.2")
  endif()
  if(NOT TARGET PkgConfig::SDL)
    find_package(SDL 1.2 QUIET)
    if(SDL_FOUND)
      add_library(PkgConfig::SDL INTERFACE IMPORTED)
      set_target_properties(PkgConfig::SDL PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${SDL_INCLUDE_DIR}"
        INTERFACE_LINK_LIBRARIES "${SDL_LIBRARY}")
    endif()
  endif()
  if(NOT TARGET PkgConfig::SDL)
    set(movara_FOUND FALSE)
    set(movara_NOT_FOUND_MESSAGE "movara needs SDL 1.2 (on Debian: libsdl1.2-dev)")
    return()
  endif()
endif()
]=])
  else()
    set(MEDIA_PACKAGE_DEPENDENCIES "")
  endif()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/${lib}Config.cmake
    INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/${lib}ConfigVersion.cmake
    VERSION ${version} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/${lib}Config.cmake
                ${PROJECT_BINARY_DIR}/package/${lib}ConfigVersion.cmake
    DESTINATION ${package_dir} COMPONENT Development)

  # pkg-config: written at install time, so that the paths in it are those
  # of the prefix actually installed to (cmake --install --prefix P).
  set(prefix "@prefix@")
  set(pc_version ${version})
  set(pc_description "${MEDIA_${upper}_DESCRIPTION}")
  set(pc_requires "")
  if(lib STREQUAL "movara")
    set(pc_requires "sdl >= 1.2")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(pc_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  set(pc_lib ${lib})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${PROJECT_BINARY_DIR}/package/${lib}.pc.in @ONLY)
  install(CODE "
    set(pc_file \"${CMAKE_INSTALL_LIBDIR}/pkgconfig/${lib}.pc\")
    if(NOT IS_ABSOLUTE \"\${pc_file}\")
      set(pc_file \"\${CMAKE_INSTALL_PREFIX}/\${pc_file}\")
    endif()
    set(pc_file \"\$ENV{DESTDIR}\${pc_file}\")
    message(STATUS \"Installing: \${pc_file}\")
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/package/${lib}.pc.in\" \"\${pc_file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")
  " COMPONENT Development)

  # Tools, each with a manual page made from its own --help.
  media_directory_targets(targets ${PROJECT_SOURCE_DIR}/${lib})
  set(tools "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "^${lib}-" AND NOT target STREQUAL "${lib}-demo")
      list(APPEND tools ${target})
    endif()
  endforeach()
  foreach(tool IN LISTS tools)
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "${_media_tool_rpath}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    if(INSTALL_MAN_PAGES AND NOT CMAKE_CROSSCOMPILING)
      set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
      set(summary_arg "")
      if(DEFINED MEDIA_SUMMARY_${tool})
        set(summary_arg "-DSUMMARY=${MEDIA_SUMMARY_${tool}}")
      endif()
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> -DNAME=${tool}
                "-DPACKAGE=${lib} ${version}" ${summary_arg} -DOUTPUT=${page}
                -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
        DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
        COMMENT "Manual page for ${tool}"
        VERBATIM)
      add_custom_target(${tool}-man ALL DEPENDS ${page})
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Documentation)
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY MEDIA_INSTALLED_TOOLS ${tools})
endfunction()

foreach(_media_lib corvel brennic movara)
  if(TARGET ${_media_lib})
    media_install(${_media_lib})
  endif()
endforeach()
