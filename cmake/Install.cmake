# `cmake --install`: headers, the two static libraries, a CMake package (find_package(qorv_zavodizod)
# giving qorv_zavodizod::qorv_zavodizod and qorv_zavodizod::qorv_core) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(QORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qorv_zavodizod)

install(TARGETS qorv_core qorv_zavodizod EXPORT qorv_zavodizodTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ ${PROJECT_SOURCE_DIR}/core/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qorv_zavodizodTargets NAMESPACE qorv_zavodizod:: DESTINATION ${QORV_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qorv_zavodizodConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qorv_zavodizodConfig.cmake INSTALL_DESTINATION ${QORV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorv_zavodizodConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qorv_zavodizodConfig.cmake ${PROJECT_BINARY_DIR}/qorv_zavodizodConfigVersion.cmake
  DESTINATION ${QORV_CMAKE_DIR})

# pkg-config: Boost has no .pc files, so its libraries and qorv_core's definitions are spelled out.
get_target_property(core_defines qorv_core INTERFACE_COMPILE_DEFINITIONS)
list(TRANSFORM core_defines PREPEND "-D")
string(JOIN " " QORV_PC_DEFINES ${core_defines})
set(QORV_PC_BOOST_LIBS "-lboost_json -lboost_url -lboost_container")
string(JOIN " " QORV_PC_MEDIA_MODULES ${QORV_REALTIME_MEDIA_MODULES} ${QORV_LIVEKIT_RTC_MODULES})
configure_file(${CMAKE_CURRENT_LIST_DIR}/qorv_zavodizod.pc.in ${PROJECT_BINARY_DIR}/qorv_zavodizod.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qorv_zavodizod.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
