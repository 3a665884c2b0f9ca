# Message classes of LiveKit's published signalling protocol (proto/livekit: livekit_rtc.proto and what it
# imports), compiled as one object library that the realtime objects' users take. Only the room transport's
# signalling sources include the generated headers; no public header and no precompiled header does.
set(QORV_LIVEKIT_PROTO_DIR ${CMAKE_CURRENT_SOURCE_DIR}/proto/livekit)
set(QORV_LIVEKIT_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated_livekit)
set(QORV_LIVEKIT_PROTOS livekit_rtc livekit_models livekit_metrics logger/options)
set(QORV_LIVEKIT_GEN_SOURCES)
set(QORV_LIVEKIT_GEN_OUTPUTS)
set(QORV_LIVEKIT_PROTO_FILES)
foreach(name ${QORV_LIVEKIT_PROTOS})
  list(APPEND QORV_LIVEKIT_GEN_SOURCES ${QORV_LIVEKIT_GEN_DIR}/${name}.pb.cc)
  list(APPEND QORV_LIVEKIT_GEN_OUTPUTS ${QORV_LIVEKIT_GEN_DIR}/${name}.pb.cc ${QORV_LIVEKIT_GEN_DIR}/${name}.pb.h)
  list(APPEND QORV_LIVEKIT_PROTO_FILES ${name}.proto)
endforeach()
list(TRANSFORM QORV_LIVEKIT_PROTO_FILES PREPEND ${QORV_LIVEKIT_PROTO_DIR}/ OUTPUT_VARIABLE QORV_LIVEKIT_PROTO_PATHS)
add_custom_command(
  OUTPUT ${QORV_LIVEKIT_GEN_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QORV_LIVEKIT_GEN_DIR}
  COMMAND ${QORV_PROTOC} -I${QORV_LIVEKIT_PROTO_DIR} --cpp_out=${QORV_LIVEKIT_GEN_DIR} ${QORV_LIVEKIT_PROTO_FILES}
  DEPENDS ${QORV_LIVEKIT_PROTO_PATHS}
  COMMENT "Generating the message classes of the LiveKit signalling protocol"
  VERBATIM)
add_library(qorv_livekit_protocol OBJECT ${QORV_LIVEKIT_GEN_SOURCES})
target_include_directories(qorv_livekit_protocol PUBLIC ${QORV_LIVEKIT_GEN_DIR})
target_link_libraries(qorv_livekit_protocol PUBLIC protobuf::libprotobuf)
qorv_target_defaults(qorv_livekit_protocol)
# Generated code: no unity batches, no shared precompiled header, no warnings of ours; under the sanitizers
# it is left uninstrumented, like the protobuf library it calls.
set(QORV_LIVEKIT_GEN_OPTIONS -w)
if(QORV_SANITIZE)
  list(APPEND QORV_LIVEKIT_GEN_OPTIONS -fno-sanitize=all)
endif()
set_source_files_properties(${QORV_LIVEKIT_GEN_SOURCES} PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS "${QORV_LIVEKIT_GEN_OPTIONS}")
