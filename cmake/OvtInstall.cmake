# Installs each component (its library, the headers, a CMake export set and a pkg-config
# file), so that an application finds them with find_package(orvelant COMPONENTS ...) or
# with pkg-config --cflags --libs orvelant-<component>.
include(CMakePackageConfigHelpers)

install(DIRECTORY include/orvelant DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/orvelant/export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelant)

set(ovt_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/orvelant)
# What each component needs of the system, for its package config and its .pc file.
set(ovt_core_pc_requires "sqlite3 fmt")
set(ovt_decrypt_pc_requires "libcrypto")
set(ovt_capture_pc_requires "libpcap")
set(ovt_bluez_pc_requires "sdbus-c++ libsystemd")
set(ovt_fleet_pc_requires "libmosquitto libcrypto sqlite3 fmt")
set(ovt_core_pc_components "")
set(ovt_decrypt_pc_components "orvelant-core")
set(ovt_capture_pc_components "orvelant-core")
set(ovt_bluez_pc_components "orvelant-core orvelant-capture")
set(ovt_fleet_pc_components "orvelant-core orvelant-capture")

# The .pc files find their prefix from where they lie: the way up from the pkgconfig folder.
file(RELATIVE_PATH OVT_PC_PREFIX_FROM_PCFILEDIR /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" OVT_PC_PREFIX_FROM_PCFILEDIR "${OVT_PC_PREFIX_FROM_PCFILEDIR}")

foreach(component ${ovt_components})
  install(TARGETS orvelant_${component} EXPORT orvelant-${component}-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT orvelant-${component}-targets NAMESPACE orvelant:: DESTINATION ${ovt_cmake_dir})

  set(OVT_PC_NAME orvelant-${component})
  set(OVT_PC_LIBS "-L\${libdir} -lorvelant-${component}")
  # Static libraries carry their dependencies to the consumer; shared ones hide them.
  if(BUILD_SHARED_LIBS)
    set(OVT_PC_REQUIRES "${ovt_${component}_pc_components}")
    set(OVT_PC_PRIVATE_REQUIRES "${ovt_${component}_pc_requires}")
  else()
    set(OVT_PC_REQUIRES "${ovt_${component}_pc_components} ${ovt_${component}_pc_requires}")
    set(OVT_PC_PRIVATE_REQUIRES "")
  endif()
  configure_file(cmake/orvelant.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/orvelant-${component}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/orvelant-${component}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The umbrella: orvelant::orvelant and orvelant.pc, every component.
install(TARGETS orvelant EXPORT orvelant-targets)
install(EXPORT orvelant-targets NAMESPACE orvelant:: DESTINATION ${ovt_cmake_dir})
list(TRANSFORM ovt_components PREPEND "orvelant-" OUTPUT_VARIABLE ovt_pc_all)
string(REPLACE ";" " " OVT_PC_REQUIRES "${ovt_pc_all}")
set(OVT_PC_NAME orvelant)
set(OVT_PC_LIBS "")
set(OVT_PC_PRIVATE_REQUIRES "")
configure_file(cmake/orvelant.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/orvelant.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/orvelant.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

string(REPLACE ";" " " OVT_COMPONENTS "${ovt_components}")
configure_package_config_file(cmake/orvelantConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvelantConfig.cmake
  INSTALL_DESTINATION ${ovt_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvelantConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvelantConfig.cmake
              ${PROJECT_BINARY_DIR}/orvelantConfigVersion.cmake
        DESTINATION ${ovt_cmake_dir})
