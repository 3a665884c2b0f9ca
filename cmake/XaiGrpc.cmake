# The xAI gRPC client: code generated from proto/xai/*.proto plus src/provider_clients/xai/, compiled
# as one object library that the main library takes. gRPC and protobuf headers stay in these sources:
# no public header and no precompiled header includes them.
set(QORV_XAI_PROTOS chat usage image models files)
set(QORV_XAI_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(QORV_XAI_GEN_SOURCES)
set(QORV_XAI_GEN_SERVICES)
foreach(name ${QORV_XAI_PROTOS})
  set(proto ${CMAKE_CURRENT_SOURCE_DIR}/proto/xai/${name}.proto)
  set(out ${QORV_XAI_GEN_DIR}/xai/${name})
  add_custom_command(
    OUTPUT ${out}.pb.cc ${out}.pb.h ${out}.grpc.pb.cc ${out}.grpc.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QORV_XAI_GEN_DIR}
    COMMAND ${QORV_PROTOC} -I${CMAKE_CURRENT_SOURCE_DIR}/proto --cpp_out=${QORV_XAI_GEN_DIR}
            --grpc_out=${QORV_XAI_GEN_DIR} --plugin=protoc-gen-grpc=${QORV_GRPC_CPP_PLUGIN} xai/${name}.proto
    DEPENDS ${proto}
    COMMENT "Generating the gRPC code of xai/${name}.proto"
    VERBATIM)
  list(APPEND QORV_XAI_GEN_SOURCES ${out}.pb.cc)
  list(APPEND QORV_XAI_GEN_SERVICES ${out}.grpc.pb.cc)
endforeach()
# The service code of every file compiles as one unit (it parses the same gRPC headers five times otherwise);
# the message code cannot, its file-local tables share names.
set(QORV_XAI_GEN_SERVICES_UNIT ${QORV_XAI_GEN_DIR}/xai_services.cc)
set(unit_text "")
foreach(src ${QORV_XAI_GEN_SERVICES})
  string(APPEND unit_text "#include \"${src}\"\n")
endforeach()
file(CONFIGURE OUTPUT ${QORV_XAI_GEN_SERVICES_UNIT} CONTENT "${unit_text}")
set_source_files_properties(${QORV_XAI_GEN_SERVICES} PROPERTIES HEADER_FILE_ONLY ON)
list(APPEND QORV_XAI_GEN_SOURCES ${QORV_XAI_GEN_SERVICES} ${QORV_XAI_GEN_SERVICES_UNIT})

file(GLOB QORV_XAI_CLIENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/provider_clients/xai/*.cpp)
add_library(qorv_xai_grpc OBJECT ${QORV_XAI_GEN_SOURCES} ${QORV_XAI_CLIENT_SOURCES})
target_include_directories(qorv_xai_grpc
  PUBLIC ${QORV_XAI_GEN_DIR}
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(qorv_xai_grpc PUBLIC gRPC::grpc++ protobuf::libprotobuf PRIVATE qorv_core)
qorv_target_defaults(qorv_xai_grpc)
# Generated code: no warnings of ours; under the sanitizers it is left uninstrumented, like the protobuf and
# gRPC libraries it calls.
set(QORV_XAI_GEN_OPTIONS -w)
if(QORV_SANITIZE)
  list(APPEND QORV_XAI_GEN_OPTIONS -fno-sanitize=all)
endif()
set_source_files_properties(${QORV_XAI_GEN_SOURCES} PROPERTIES COMPILE_OPTIONS "${QORV_XAI_GEN_OPTIONS}")
