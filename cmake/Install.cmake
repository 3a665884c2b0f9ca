# `cmake --install`: headers, the two static libraries, a CMake package (find_package(qorv_zavodizod)
# giving qorv_zavodizod::models, ::realtime, ::xai, ::qorv_zavodizod and ::qorv_core) and a pkg-config file
# per target (qorv_zavodizod_models, _realtime, _xai, and qorv_zavodizod for all of them).
include(CMakePackageConfigHelpers)

set(QORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qorv_zavodizod)

install(TARGETS qorv_core qorv_zavodizod_models qorv_zavodizod_road_realtime qorv_zavodizod_road_xai qorv_zavodizod
  EXPORT qorv_zavodizodTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A sanitizer build's library calls the inline code of its precompiled header, compiled into an object of its
# own (qorv_pch_codegen) that the tree's programs link before the archive: the installed archive takes it as
# its first member, so that it also comes first for what other members define too.
get_target_property(QORV_PCH_CODE qorv_zavodizod_models QORV_PCH_CODE_OBJECT)
if(QORV_PCH_CODE)
  set(QORV_ARCHIVE_NAME "$<TARGET_FILE_NAME:qorv_zavodizod_models>")
  string(CONFIGURE [[
    set(archive "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/@QORV_ARCHIVE_NAME@")
    execute_process(COMMAND "@CMAKE_AR@" t "${archive}" OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "^[^\n]+" first "${members}")
    execute_process(COMMAND "@CMAKE_AR@" rbs "${first}" "${archive}" "@QORV_PCH_CODE@" COMMAND_ERROR_IS_FATAL ANY)
  ]] QORV_PCH_INSTALL @ONLY)
  install(CODE "${QORV_PCH_INSTALL}")
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ ${PROJECT_SOURCE_DIR}/core/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qorv_zavodizodTargets NAMESPACE qorv_zavodizod:: DESTINATION ${QORV_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qorv_zavodizodConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qorv_zavodizodConfig.cmake INSTALL_DESTINATION ${QORV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorv_zavodizodConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
# The pkg-config modules' libraries as this build found them, which the package's config file takes without
# asking pkg-config again (a second or more) unless one of the files is gone.
set(deps_text "")
foreach(dep "PCRE2|libpcre2-8" "LIBMAGIC|libmagic" "VIPS|vips-cpp" "LIBZIP|libzip"
    "REALTIME_MEDIA|${QORV_REALTIME_MEDIA_MODULES}" "LIVEKIT_RTC|${QORV_LIVEKIT_RTC_MODULES}")
  string(REPLACE "|" ";" dep "${dep}")
  list(POP_FRONT dep prefix)
  string(APPEND deps_text "_qorv_zavodizod_dependency(${prefix} \"${dep}\" \"${${prefix}_LINK_LIBRARIES}\"\n"
    "  \"${${prefix}_INCLUDE_DIRS}\" \"${${prefix}_LDFLAGS_OTHER}\")\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/qorv_zavodizodDependencies.cmake "${deps_text}")
install(FILES ${PROJECT_BINARY_DIR}/qorv_zavodizodConfig.cmake ${PROJECT_BINARY_DIR}/qorv_zavodizodConfigVersion.cmake
  ${PROJECT_BINARY_DIR}/qorv_zavodizodDependencies.cmake ${CMAKE_CURRENT_LIST_DIR}/qorv_zavodizodCares.cmake
  DESTINATION ${QORV_CMAKE_DIR})

# pkg-config: Boost has no .pc files, so its libraries and qorv_core's definitions are spelled out; gRPC's
# libraries are spelled out too (written at install time, from one pkg-config call), so that a consumer's
# pkg-config need not walk gRPC's Abseil modules. Every file stands alone, its libraries after the archives
# (the order GNU ld needs), behind --as-needed.
get_target_property(core_defines qorv_core INTERFACE_COMPILE_DEFINITIONS)
list(TRANSFORM core_defines PREPEND "-D")
string(JOIN " " QORV_PC_DEFINES ${core_defines})
set(QORV_PC_BOOST_LIBS "-lboost_json -lboost_url -lboost_container")
# A sanitizer build's programs link the sanitizers' runtimes, and drop the unreached inline code of the
# archive's precompiled-header member (which calls what a program of one road does not link).
if(QORV_SANITIZE)
  set(QORV_PC_SANITIZE_FLAGS " -fsanitize=address,undefined -Wl,--gc-sections")
else()
  set(QORV_PC_SANITIZE_FLAGS "")
endif()
set(QORV_PC_BASE_MODULES "libpcre2-8 libmagic vips-cpp libzip yaml-cpp spdlog fmt openssl zlib")
string(JOIN " " QORV_PC_MEDIA_MODULES protobuf ${QORV_REALTIME_MEDIA_MODULES} ${QORV_LIVEKIT_RTC_MODULES})
set(QORV_PC_XAI_FLAGS "-Wl,-u,${QORV_XAI_ROAD_SYMBOL}")
# name, description, extra modules, whether it takes the xAI road
set(QORV_PC_FILES
  "qorv_zavodizod_models|language, embedding and decision models, components, catalogs||0"
  "qorv_zavodizod_realtime|with the realtime sessions|${QORV_PC_MEDIA_MODULES}|0"
  "qorv_zavodizod_xai|with the xAI gRPC road||1"
  "qorv_zavodizod|every road|${QORV_PC_MEDIA_MODULES}|1")
foreach(entry ${QORV_PC_FILES})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 QORV_PC_NAME)
  list(GET entry 1 QORV_PC_WHAT)
  list(GET entry 2 QORV_PC_EXTRA_MODULES)
  list(GET entry 3 with_xai)
  if(with_xai)
    set(QORV_PC_FRONT_FLAGS "${QORV_PC_XAI_FLAGS} ")
    set(QORV_PC_GRPC_LIBS " %QORV_GRPC_LIBS%")
  else()
    set(QORV_PC_FRONT_FLAGS "")
    set(QORV_PC_GRPC_LIBS "")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/qorv_zavodizod.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${QORV_PC_NAME}.pc.in @ONLY)
endforeach()
install(CODE "
  execute_process(COMMAND \"${PKG_CONFIG_EXECUTABLE}\" --libs grpc++ protobuf
    OUTPUT_VARIABLE grpc_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(GLOB templates \"${PROJECT_BINARY_DIR}/pkgconfig/*.pc.in\")
  foreach(template \${templates})
    get_filename_component(name \"\${template}\" NAME_WLE)
    file(READ \"\${template}\" text)
    string(REPLACE \"%QORV_GRPC_LIBS%\" \"\${grpc_libs}\" text \"\${text}\")
    message(STATUS \"Installing: \${dir}/\${name}\")
    file(WRITE \"\${dir}/\${name}\" \"\${text}\")
  endforeach()
")
