# System packages (installed by scripts/install-deps.sh).
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
# gzip and deflate response bodies.
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
if(QORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QORV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(LIBMAGIC REQUIRED IMPORTED_TARGET libmagic)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
# ZIP archives of skill uploads.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Media libraries of the realtime device and file streamers.
set(QORV_REALTIME_MEDIA_MODULES libavformat libavcodec libavdevice libavutil libswresample libswscale portaudio-2.0 libjpeg soxr)
pkg_check_modules(REALTIME_MEDIA REQUIRED IMPORTED_TARGET ${QORV_REALTIME_MEDIA_MODULES})
set_property(TARGET PkgConfig::REALTIME_MEDIA PROPERTY INTERFACE_COMPILE_OPTIONS "")
# The LiveKit room transport: GStreamer's webrtcbin (with libnice and the Opus elements at run time).
set(QORV_LIVEKIT_RTC_MODULES gstreamer-1.0 gstreamer-app-1.0 gstreamer-audio-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0
  nice)
pkg_check_modules(LIVEKIT_RTC REQUIRED IMPORTED_TARGET ${QORV_LIVEKIT_RTC_MODULES})
set_property(TARGET PkgConfig::LIVEKIT_RTC PROPERTY INTERFACE_COMPILE_OPTIONS "")
# Include paths and libraries only: vips's -pthread compile flag would clash with the shared PCH.
set_property(TARGET PkgConfig::VIPS PROPERTY INTERFACE_COMPILE_OPTIONS "")
# Protobuf (the realtime frame and signalling messages) and the gRPC client of the xAI provider: the
# runtimes and the code generators. Their CMake packages, not pkg-config: gRPC's .pc files name dozens of
# Abseil modules, which pkg-config takes seconds to walk.
find_package(Protobuf REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/qorv_zavodizodCares.cmake)
find_package(gRPC CONFIG REQUIRED)
# Link flags only: re2's -pthread compile flag (which gRPC's package passes on) would clash with the shared PCH.
set_property(TARGET re2::re2 PROPERTY INTERFACE_COMPILE_OPTIONS "")
find_program(QORV_PROTOC protoc REQUIRED)
find_program(QORV_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
