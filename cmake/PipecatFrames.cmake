# Message classes of the Pipecat frame schema (proto/pipecat/frames.proto), compiled into the realtime
# objects. Only src/realtime/pipecat_frames.cpp includes the generated header.
set(QORV_PIPECAT_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated_pipecat)
set(QORV_PIPECAT_GEN_SOURCES ${QORV_PIPECAT_GEN_DIR}/pipecat/frames.pb.cc)
add_custom_command(
  OUTPUT ${QORV_PIPECAT_GEN_DIR}/pipecat/frames.pb.cc ${QORV_PIPECAT_GEN_DIR}/pipecat/frames.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QORV_PIPECAT_GEN_DIR}
  COMMAND ${QORV_PROTOC} -I${CMAKE_CURRENT_SOURCE_DIR}/proto --cpp_out=${QORV_PIPECAT_GEN_DIR} pipecat/frames.proto
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/proto/pipecat/frames.proto
  COMMENT "Generating the message classes of pipecat/frames.proto"
  VERBATIM)
# Generated code: no unity batches, no shared precompiled header, no warnings of ours.
set_source_files_properties(${QORV_PIPECAT_GEN_SOURCES} PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS "-w")
