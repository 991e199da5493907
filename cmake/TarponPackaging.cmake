# Debian packages made with cpack -G DEB from the install components:
#   libtarpon1     the module and, where LIVE555 is bundled, its libraries in
#                  <libdir>/tarpon
#   libtarpon-dev  headers, libtarpon.so, tarpon.pc, the CMake package
#   tarpon-tools   tarpon-serve and tarpon-play
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for a package (scripts/package-test.sh
# shows the whole route).  Each package's Depends is worked out by
# dpkg-shlibdeps from the libraries its files need.
if(NOT TARPON_INSTALL)
  return()
endif()

set(CPACK_PACKAGE_NAME tarpon)
set(CPACK_PACKAGE_VENDOR "Tarpon developers")
set(CPACK_PACKAGE_CONTACT "Tarpon developers <tarpon@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "In-process component library for RTSP streaming on LIVE555")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps takes the bundled LIVE555 libraries from the runtime
# package's own tree, and the module (which the tools need) from the build
# folder: the tools' dependency on the runtime package is a component one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_INSTALL_PREFIX}/${TARPON_PRIVATE_LIBDIR}" "${_l5_dir}" "${CMAKE_CURRENT_BINARY_DIR}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libtarpon${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libtarpon-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "tarpon-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Tarpon's module: RTSP client and server objects behind COM-style interfaces, built on LIVE555")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Headers, pkg-config file and CMake package for building hosts of Tarpon")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "tarpon-serve (publish a media file over RTSP) and tarpon-play (play an RTSP stream)")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
include(CPack)
