# dt_proto_library(NAME <lib> LAYER <layer> JOB <text> ROOT <folder> OUT <folder>
#                  [MESSAGES <file>...] [SERVICES <file>...])
#   A library of protocol code: protoc compiles each <file> (a path below ROOT, without
#   ".proto") into OUT, the SERVICES with their gRPC stubs as well. protoc runs with ROOT as its
#   root, so each file registers under its path there ("auth.proto",
#   "opentelemetry/proto/trace/v1/trace.proto") and the headers include one another by that
#   path below OUT, which the library puts on its users' include path; the files Protocol
#   Buffers ships (google/protobuf/*.proto) may be imported too.
get_target_property(dt_grpc_cpp_plugin gRPC::grpc_cpp_plugin LOCATION)

function(dt_proto_library)
  cmake_parse_arguments(A "" "NAME;LAYER;JOB;ROOT;OUT" "MESSAGES;SERVICES" ${ARGN})
  file(MAKE_DIRECTORY ${A_OUT})
  set(generated)
  foreach(name ${A_MESSAGES} ${A_SERVICES})
    set(outs ${A_OUT}/${name}.pb.cc ${A_OUT}/${name}.pb.h)
    set(grpc_args)
    if(name IN_LIST A_SERVICES)
      list(APPEND outs ${A_OUT}/${name}.grpc.pb.cc ${A_OUT}/${name}.grpc.pb.h)
      set(grpc_args --grpc_out ${A_OUT} --plugin=protoc-gen-grpc=${dt_grpc_cpp_plugin})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc -I ${A_ROOT} -I ${Protobuf_INCLUDE_DIRS} --cpp_out ${A_OUT}
              ${grpc_args} ${A_ROOT}/${name}.proto
      DEPENDS ${A_ROOT}/${name}.proto
      COMMENT "Compiling ${name}.proto"
      VERBATIM)
    list(APPEND generated ${outs})
  endforeach()
  set(deps protobuf::libprotobuf)
  if(A_SERVICES)
    list(APPEND deps gRPC::grpc++)
  endif()
  dt_generated_sources(${generated})
  dt_library(NAME ${A_NAME} LAYER "${A_LAYER}" JOB "${A_JOB}" SOURCES ${generated} DEPS ${deps})
  target_include_directories(${A_NAME} PUBLIC ${A_OUT})
  # Generated code is not ours to keep warning-free.
  target_compile_options(${A_NAME} PRIVATE -Wno-unused-parameter)
  # It includes none of the headers of the libraries' precompiled header, and is compiled
  # without the flags of fmt that the header was made with.
  set_target_properties(${A_NAME} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
endfunction()
