# Install rules: the versioned module, its public headers under
# include/tarpon, pkg-config's tarpon.pc, the CMake package (find_package
# (Tarpon) gives Tarpon::tarpon) and, where LIVE555 is not a system library,
# its runtime libraries in a private folder beside the module, found through
# the module's RUNPATH.  Components: runtime, dev, tools (for the packages).
include(CMakePackageConfigHelpers)

# LIVE555 comes with us when it is not in a folder the linker searches anyway.
set(_l5_dir "")
if(LIVE555_LIBRARY_DIRS)
  list(GET LIVE555_LIBRARY_DIRS 0 _l5_dir)
endif()
set(_bundle_default OFF)
if(_l5_dir AND NOT _l5_dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(_bundle_default ON)
endif()
option(TARPON_BUNDLE_LIVE555
  "Install the LIVE555 runtime libraries found at build time into <libdir>/tarpon" ${_bundle_default})
set(TARPON_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/tarpon")

if(NOT TARPON_INSTALL)
  return()
endif()

if(TARPON_BUNDLE_LIVE555)
  # Relative, so the installed tree can move; no build-tree folder in it.
  set_target_properties(tarpon PROPERTIES INSTALL_RPATH "$ORIGIN/tarpon")
  foreach(_lib liveMedia groupsock BasicUsageEnvironment UsageEnvironment)
    # The file and its SONAME link; not the unversioned development link.
    file(GLOB _files "${_l5_dir}/lib${_lib}.so.*")
    if(NOT _files)
      message(FATAL_ERROR "TARPON_BUNDLE_LIVE555: no lib${_lib}.so.* in ${_l5_dir}")
    endif()
    install(FILES ${_files} DESTINATION ${TARPON_PRIVATE_LIBDIR} COMPONENT runtime)
  endforeach()
endif()

install(TARGETS tarpon EXPORT TarponTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
list(TRANSFORM TARPON_PUBLIC_HEADERS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/include/tarpon/" OUTPUT_VARIABLE _headers)
install(FILES ${_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarpon COMPONENT dev)

set(_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/Tarpon")
install(EXPORT TarponTargets NAMESPACE Tarpon:: DESTINATION ${_cmake_dir} COMPONENT dev)
configure_package_config_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/TarponConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/TarponConfig.cmake" INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/TarponConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/TarponConfig.cmake" "${CMAKE_CURRENT_BINARY_DIR}/TarponConfigVersion.cmake"
  DESTINATION ${_cmake_dir} COMPONENT dev)

# tarpon.pc finds its prefix from its own place, so it stays right wherever
# the tree is installed (cmake --install --prefix, a package).
file(RELATIVE_PATH TARPON_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" TARPON_PC_TO_PREFIX "${TARPON_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/tarpon.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/tarpon.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tarpon.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The examples, as a starting point for a host (built with either file).
install(FILES examples/CMakeLists.txt examples/Makefile examples/ExampleSupport.h
              examples/publisher.cpp examples/receiver.cpp examples/relay.cpp
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarpon/examples COMPONENT dev)

# The API reference of the public headers (scripts/api-reference.sh, with
# Doxygen), built with the library where Doxygen is installed.
find_program(TARPON_DOXYGEN doxygen)
if(TARPON_DOXYGEN)
  set(_reference "${CMAKE_CURRENT_BINARY_DIR}/reference")
  add_custom_command(OUTPUT "${_reference}/html/index.html"
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/scripts/api-reference.sh" "${_reference}"
    DEPENDS ${_headers} "${CMAKE_CURRENT_SOURCE_DIR}/scripts/api-reference.sh"
    COMMENT "API reference (Doxygen)"
    VERBATIM)
  add_custom_target(tarpon-api-reference ALL DEPENDS "${_reference}/html/index.html")
  install(DIRECTORY "${_reference}/html/" DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarpon/reference COMPONENT dev)
else()
  message(STATUS "Tarpon: doxygen not found, no API reference (scripts/install-packages.sh --build installs it)")
endif()
