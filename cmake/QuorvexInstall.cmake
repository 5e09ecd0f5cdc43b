# Installs the libraries, their headers, a CMake package (quorvex::quorvex and the layer
# targets) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(QUORVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvex)

# Two components: `runtime` (the shared library's versioned file) and `development`
# (everything else: headers, static libraries, the shared library's link name, the CMake
# package and the pkg-config file).
install(TARGETS quorvex_platform quorvex_framing quorvex_quorvex
  EXPORT quorvexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILE_SET generated DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS quorvex_shared
  EXPORT quorvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)

install(EXPORT quorvexTargets NAMESPACE quorvex:: DESTINATION ${QUORVEX_CMAKE_DIR} COMPONENT development)

configure_package_config_file(cmake/quorvexConfig.cmake.in ${PROJECT_BINARY_DIR}/quorvexConfig.cmake
  INSTALL_DESTINATION ${QUORVEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvexConfig.cmake ${PROJECT_BINARY_DIR}/quorvexConfigVersion.cmake
  DESTINATION ${QUORVEX_CMAKE_DIR} COMPONENT development)

# The .pc file finds the prefix from its own place, so the install prefix can change.
file(RELATIVE_PATH QUORVEX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
# quorvex.pc links the shared library, quorvex-static.pc the static ones (by path, since
# -lquorvex finds the shared one first).
# The static libraries need OpenSSL's when TLS is built in; the shared one links them itself.
if(QUORVEX_HAS_TLS)
  set(QUORVEX_PC_REQUIRES_PRIVATE "Requires.private: libssl libcrypto")
  set(QUORVEX_PC_STATIC_REQUIRES "Requires: libssl libcrypto")
else()
  set(QUORVEX_PC_REQUIRES_PRIVATE "")
  set(QUORVEX_PC_STATIC_REQUIRES "")
endif()
configure_file(cmake/quorvex.pc.in ${PROJECT_BINARY_DIR}/quorvex.pc @ONLY)
configure_file(cmake/quorvex-static.pc.in ${PROJECT_BINARY_DIR}/quorvex-static.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvex.pc ${PROJECT_BINARY_DIR}/quorvex-static.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The license, where Debian keeps each package's copyright file.
set(QUORVEX_RUNTIME_PACKAGE libquorvex${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libquorvex-dev RENAME copyright
  COMPONENT development)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORVEX_RUNTIME_PACKAGE} RENAME copyright
  COMPONENT runtime)

# Packages: `cpack` in a build directory makes a tar.gz of everything installed and two
# .deb packages, the runtime one (libquorvexMAJOR.MINOR: the shared library) and the
# development one (libquorvex-dev: headers, static libraries, CMake package, pkg-config
# file, depending on the runtime one); `cpack --config CPackSourceConfig.cmake` a tar.gz
# of the sources.
set(CPACK_PACKAGE_NAME quorvex)
set(CPACK_PACKAGE_VENDOR quorvex)
set(CPACK_PACKAGE_CONTACT "quorvex developers <quorvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUORVEX_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12)")
if(QUORVEX_HAS_TLS)
  string(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ", libssl3 (>= 3.0)")
  set(QUORVEX_DEV_TLS_DEPENDS ", libssl-dev (>= 3.0)")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvex-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# A user compiles and links against the headers and static libraries, so the development
# package needs the C and C++ development files, and the runtime package for the .so.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${QUORVEX_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), libc6-dev, libstdc++-12-dev | libstdc++-dev${QUORVEX_DEV_TLS_DEPENDS}")
include(CPack)
