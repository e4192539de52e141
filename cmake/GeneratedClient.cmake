# dt_generated_client(TARGET <lib> API <description folder> FOLDER <client folder below src/>
#                     [TEST_TARGET <test binary>])
#   Runs tools/gen_client.py over the description and adds the generated records and
#   operations to <lib>; the catalogue (every record and operation, for tests that walk them)
#   goes into <test binary> only. The generated files live in the build tree under
#   generated/<client folder>/; a changed description re-runs the configure step, since the
#   list of generated files follows from it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The names of the files the description in <api> generates into <folder>, in <var>; a
# description that does not generate stops the configure step with the generator's message.
# Further arguments go to the generator.
function(dt_generator_files api folder var)
  set(generator ${PROJECT_SOURCE_DIR}/tools/gen_client.py)
  file(GLOB description CONFIGURE_DEPENDS ${api}/*.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${generator} ${description})
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${generator} --api ${api}
            --out ${PROJECT_BINARY_DIR}/generated/${folder} --list ${ARGN}
    OUTPUT_VARIABLE names ERROR_VARIABLE problem RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The description in ${api} does not generate:\n${problem}")
  endif()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# The build step that writes <files> into <out> and the target <name>_generated that runs it.
# The generator rewrites only the files whose text changed, so an edit of one record does not
# rebuild every generated file. Further arguments go to the generator.
function(dt_generator_command name api out files what)
  set(generator ${PROJECT_SOURCE_DIR}/tools/gen_client.py)
  file(GLOB description CONFIGURE_DEPENDS ${api}/*.json)
  set(stamp ${out}/.generated)
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${files}
    COMMAND ${Python3_EXECUTABLE} ${generator} --api ${api} --out ${out} ${ARGN}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${generator} ${description}
    COMMENT "Generating ${what}"
    VERBATIM)
  add_custom_target(${name}_generated DEPENDS ${stamp})
endfunction()

# The generated files of the description in <api> for <target>: the build step that writes
# them into generated/<folder>/ and, in <sources_var>, the sources among them. Further
# arguments go to the generator.
function(dt_generated_files target api folder what sources_var)
  dt_generator_files(${api} ${folder} names ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/generated/${folder})
  set(files)
  set(sources)
  foreach(name ${names})
    list(APPEND files ${out}/${name})
    if(name MATCHES "\\.cpp$")
      list(APPEND sources ${out}/${name})
    endif()
  endforeach()
  dt_generator_command(${target} ${api} ${out} "${files}" "the ${folder} ${what}" ${ARGN})
  dt_generated_sources(${sources})
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()

function(dt_generated_client)
  cmake_parse_arguments(A "" "TARGET;API;FOLDER;TEST_TARGET" "" ${ARGN})
  dt_generated_files(${A_TARGET} ${A_API} ${A_FOLDER} client sources)
  set(lib_sources)
  set(test_sources)
  foreach(src ${sources})
    if(src MATCHES "/catalogue(_[0-9]+)?\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  target_sources(${A_TARGET} PRIVATE ${lib_sources})
  add_dependencies(${A_TARGET} ${A_TARGET}_generated)
  if(A_TEST_TARGET AND TARGET ${A_TEST_TARGET})
    target_sources(${A_TEST_TARGET} PRIVATE ${test_sources})
    add_dependencies(${A_TEST_TARGET} ${A_TARGET}_generated)
  endif()
endfunction()

# dt_generated_records(TARGET <lib> API <description folder> FOLDER <include folder>
#                      LAYER <layer> JOB <text> [SOURCES <hand-written sources>...] [DEPS ...])
#   A library of the records of a plain-style description (api/README.md): tools/gen_client.py
#   writes one header and one source per description file into generated/<include folder>/;
#   SOURCES are the hand-written sources the generated ones build on.
function(dt_generated_records)
  cmake_parse_arguments(A "" "TARGET;API;FOLDER;LAYER;JOB" "SOURCES;DEPS" ${ARGN})
  dt_generated_files(${A_TARGET} ${A_API} ${A_FOLDER} records lib_sources)
  dt_library(NAME ${A_TARGET} LAYER "${A_LAYER}" JOB "${A_JOB}"
             SOURCES ${A_SOURCES} ${lib_sources} DEPS ${A_DEPS})
  dt_record_dirs(${A_TARGET} DIRS ${PROJECT_BINARY_DIR}/generated/${A_FOLDER})
  add_dependencies(${A_TARGET} ${A_TARGET}_generated)
endfunction()

# dt_generated_operations(TARGET <lib> API <description folder> FOLDER <include folder>)
#   The operations of a plain-style description (api/README.md): tools/gen_client.py writes
#   the declarations that the hand-written client headers include into generated/<include
#   folder>/, and the generated forwarders join <lib>, which already exists.
function(dt_generated_operations)
  cmake_parse_arguments(A "" "TARGET;API;FOLDER" "" ${ARGN})
  dt_generated_files(${A_TARGET} ${A_API} ${A_FOLDER} declarations lib_sources
                     --part operations)
  target_sources(${A_TARGET} PRIVATE ${lib_sources})
  dt_record_dirs(${A_TARGET} DIRS ${PROJECT_BINARY_DIR}/generated/${A_FOLDER})
  add_dependencies(${A_TARGET} ${A_TARGET}_generated)
endfunction()
