# Installs the libraries, their headers, a CMake package (quorvex::quorvex and the layer
# targets) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(QUORVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvex)

install(TARGETS quorvex_platform quorvex_framing quorvex_quorvex
  EXPORT quorvexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILE_SET generated DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT quorvexTargets NAMESPACE quorvex:: DESTINATION ${QUORVEX_CMAKE_DIR})

configure_package_config_file(cmake/quorvexConfig.cmake.in ${PROJECT_BINARY_DIR}/quorvexConfig.cmake
  INSTALL_DESTINATION ${QUORVEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvexConfig.cmake ${PROJECT_BINARY_DIR}/quorvexConfigVersion.cmake
  DESTINATION ${QUORVEX_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so the install prefix can change.
file(RELATIVE_PATH QUORVEX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/quorvex.pc.in ${PROJECT_BINARY_DIR}/quorvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The license, where Debian keeps a package's copyright file.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libquorvex-dev RENAME copyright)

# Packages: `cpack` in a build directory makes a tar.gz and a .deb of what is installed
# (the static libraries, headers, CMake package and pkg-config file); `cpack --config
# CPackSourceConfig.cmake` a tar.gz of the sources.
set(CPACK_PACKAGE_NAME quorvex)
set(CPACK_PACKAGE_VENDOR quorvex)
set(CPACK_PACKAGE_CONTACT "quorvex developers <quorvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")
# The library is static: a user compiles and links against it, so the package needs the
# C and C++ development files, not any runtime library of its own.
set(CPACK_DEBIAN_PACKAGE_NAME libquorvex-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6-dev, libstdc++-12-dev | libstdc++-dev")
include(CPack)
