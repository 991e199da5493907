# Debian packages made with cpack -G DEB from the install components:
#   libtarpon1      the module and, where LIVE555 is bundled, its libraries in
#                   <libdir>/tarpon
#   libtarpon-dev   headers, libtarpon.so, tarpon.pc, the CMake package, the
#                   examples and the API reference
#   tarpon-tools    tarpon-serve and tarpon-play, with their manual pages
#   python3-tarpon  the tarpon Python module (where it is built)
# and a -dbgsym package of each one's debug information.  Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a package (scripts/package-test.sh shows the
# whole route).  Each package's Depends is worked out by dpkg-shlibdeps from
# the libraries its files need; lintian has nothing to say against them.
if(NOT TARPON_INSTALL)
  return()
endif()

# Who answers for the packages: the Maintainer field, the changelog's
# trailer and the copyright file's contact.
set(TARPON_PACKAGE_MAINTAINER "Seed 4443c64e maintainers <maintainers@users.noreply.c-seed-4443c64e.example>"
  CACHE STRING "Maintainer of the Debian packages: 'Name <address>'")
set(TARPON_RELEASE_DATE "Fri, 25 Dec 2026 12:00:00 +0000"
  CACHE STRING "Date of this release in the packages' changelog (RFC 5322)")
# What the copyright file says of Tarpon's own files.
set(TARPON_COPYRIGHT "2026 the Tarpon developers" CACHE STRING "Copyright line of Tarpon's own files")
set(TARPON_LICENSE_NAME "other" CACHE STRING "Licence of Tarpon's own files (a short name of the copyright format)")
set(TARPON_LICENSE_TEXT "No licence to Tarpon's own files has been published yet."
  CACHE STRING "Licence text (or a pointer to it) of Tarpon's own files")
set(TARPON_COPYRIGHT_COMMENT "Built from the Tarpon source tree, release ${PROJECT_VERSION}.")

set(CPACK_PACKAGE_NAME tarpon)
set(CPACK_PACKAGE_VENDOR "Tarpon developers")
set(CPACK_PACKAGE_CONTACT "${TARPON_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools debug)
if(TARGET _tarpon)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Stripped files in the packages, their debug information in tarpon-dbg
# (found by build ID, as that of Debian's own -dbgsym packages is).  cpack's
# own -dbgsym packages are not used: cpack 3.25 writes build paths into their
# md5sums and gives them no copyright file.
set(CPACK_STRIP_FILES ON)
foreach(_target tarpon tarpon-serve tarpon-play)
  if(TARGET ${_target})
    install(CODE "set(FILE \"$<TARGET_FILE:${_target}>\")" COMPONENT debug EXCLUDE_FROM_ALL)
    install(SCRIPT "${CMAKE_CURRENT_SOURCE_DIR}/cmake/TarponDebugInfo.cmake" COMPONENT debug EXCLUDE_FROM_ALL)
  endif()
endforeach()
# dpkg-shlibdeps takes the bundled LIVE555 libraries from the runtime
# package's own tree, and the module (which the tools need) from the build
# folder: the tools' dependency on the runtime package is a component one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_INSTALL_PREFIX}/${TARPON_PRIVATE_LIBDIR}" "${_l5_dir}" "${CMAKE_CURRENT_BINARY_DIR}")

set(TARPON_RUNTIME_PACKAGE "libtarpon${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${TARPON_RUNTIME_PACKAGE}")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libtarpon-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "tarpon-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "python3-tarpon")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME "tarpon-dbg")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
# The first line is the package's synopsis; the others its description.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "RTSP client and server components built on LIVE555
Tarpon is an in-process component library for streaming media over RTSP:
hosts create its manager and use COM-style interfaces to describe, set up,
play and receive every frame of a stream, or to publish H.264, MPEG-4,
AAC or PCM streams that they feed frame by frame.
This package has the module and the LIVE555 libraries it uses.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "RTSP client and server components built on LIVE555 - development files
Tarpon is an in-process component library for streaming media over RTSP.
This package has the headers, the pkg-config file and the CMake package for
building hosts of Tarpon, the example hosts and the API reference.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "serve a media file over RTSP, and play an RTSP stream
tarpon-serve publishes any file that FFmpeg can read (or standard input) as
a live RTSP stream; tarpon-play receives every track of an RTSP stream and
can write each one to a file.  Both are built on the Tarpon library.")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "RTSP client and server components built on LIVE555 - Python 3 module
The tarpon module serves frames that Python code makes, from any thread,
and receives every frame of every track of an RTSP stream, through the
Tarpon library.")
set(CPACK_COMPONENT_DEBUG_DESCRIPTION "RTSP client and server components built on LIVE555 - debug information
The debug information of the module and of tarpon-serve and tarpon-play,
found by build ID (gdb, debuginfod).")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
if(TARGET _tarpon)
  # The extension is built for this interpreter's version alone.
  math(EXPR _next_minor "${TARPON_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${TARPON_PYTHON_VERSION_MAJOR}.${TARPON_PYTHON_VERSION_MINOR}~), \
python3 (<< ${TARPON_PYTHON_VERSION_MAJOR}.${_next_minor})")
endif()
# The library's shlibs entry, and an ldconfig trigger in place of the
# maintainer scripts that cpack would otherwise write for a library in
# <libdir> (cpack leaves them out when the component names its own).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(_deb "${CMAKE_CURRENT_BINARY_DIR}/debian")
file(WRITE "${_deb}/runtime/triggers" "activate-noawait ldconfig\n")
# cpack leaves out its own postinst and postrm when the component names
# files of those names; these do not exist (cpack warns that it cannot add
# them), so the package has no maintainer scripts at all.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${_deb}/runtime/triggers" "${_deb}/runtime/no-scripts/postinst" "${_deb}/runtime/no-scripts/postrm")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Every package's copyright file and changelog, in the places Debian reads
# them; the runtime package's copyright also names LIVE555's licence.
set(TARPON_BUNDLED_LIVE555 "${LIVE555_VERSION}")
foreach(_component runtime dev tools python debug)
  string(TOUPPER ${_component} _upper)
  set(_package "${CPACK_DEBIAN_${_upper}_PACKAGE_NAME}")
  set(TARPON_LIVE555_COPYRIGHT "")
  if(_component STREQUAL runtime AND TARPON_BUNDLE_LIVE555)
    configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/live555-copyright.in" "${_deb}/live555-copyright" @ONLY)
    file(READ "${_deb}/live555-copyright" TARPON_LIVE555_COPYRIGHT)
  endif()
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/copyright.in" "${_deb}/${_component}/copyright" @ONLY)
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog.in" "${_deb}/${_component}/changelog" @ONLY)
  # -n: no name or time in the gzip header, so a rebuild makes the same file.
  execute_process(COMMAND gzip -9nf "${_deb}/${_component}/changelog" RESULT_VARIABLE _gzip)
  if(_gzip)
    message(FATAL_ERROR "gzip of ${_deb}/${_component}/changelog failed")
  endif()
  set(_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}")
  install(FILES "${_deb}/${_component}/copyright" "${_deb}/${_component}/changelog.gz"
    DESTINATION "${_doc}" COMPONENT ${_component} EXCLUDE_FROM_ALL)
endforeach()
if(TARPON_BUNDLE_LIVE555)
  set(TARPON_PRIVATE_LIBDIR_IN_PACKAGE "${CMAKE_INSTALL_PREFIX}/${TARPON_PRIVATE_LIBDIR}")
  string(REGEX REPLACE "^/" "" TARPON_PRIVATE_LIBDIR_IN_PACKAGE "${TARPON_PRIVATE_LIBDIR_IN_PACKAGE}")
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/lintian-overrides.in"
    "${_deb}/runtime/${TARPON_RUNTIME_PACKAGE}" @ONLY)
  install(FILES "${_deb}/runtime/${TARPON_RUNTIME_PACKAGE}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
    COMPONENT runtime EXCLUDE_FROM_ALL)
endif()
include(CPack)
