include(CMakePackageConfigHelpers)

install(TARGETS orvelant EXPORT orvelantTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/orvelant DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/orvelant/export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelant)
install(EXPORT orvelantTargets NAMESPACE orvelant::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvelant)

configure_package_config_file(cmake/orvelantConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvelantConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvelant)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvelantConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvelantConfig.cmake
              ${PROJECT_BINARY_DIR}/orvelantConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvelant)

set(OVT_PC_REQUIRES "sqlite3 fmt libpcap libmosquitto libcrypto")
if(OVT_WITH_BLUEZ)
  string(APPEND OVT_PC_REQUIRES " sdbus-c++ libsystemd")
endif()
configure_file(cmake/orvelant.pc.in ${PROJECT_BINARY_DIR}/orvelant.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvelant.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
