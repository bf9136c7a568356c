# Installs the shared library with its public header, a CMake package (IOKitExt::iokitext) and
# a pkg-config file. Included where the target iokitext is defined.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(iokitext_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/IOKitExt)

install(TARGETS iokitext EXPORT IOKitExtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
)
install(FILES ${PROJECT_SOURCE_DIR}/include/IOKitExt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT IOKitExtTargets NAMESPACE IOKitExt:: DESTINATION ${iokitext_cmake_dir})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/IOKitExtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/IOKitExtConfig.cmake
  INSTALL_DESTINATION ${iokitext_cmake_dir}
)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/IOKitExtConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
)
install(FILES ${PROJECT_BINARY_DIR}/IOKitExtConfig.cmake
              ${PROJECT_BINARY_DIR}/IOKitExtConfigVersion.cmake
  DESTINATION ${iokitext_cmake_dir}
)

# The prefix is taken from the file's own place, so the file stays right wherever
# `cmake --install --prefix` puts the tree.
set(iokitext_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(IOKITEXT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(IOKITEXT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH pc_to_prefix "/${iokitext_pc_dir}" "/")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(IOKITEXT_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(IOKITEXT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(IOKITEXT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(IOKITEXT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/iokitext.pc.in ${PROJECT_BINARY_DIR}/iokitext.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/iokitext.pc DESTINATION ${iokitext_pc_dir})
