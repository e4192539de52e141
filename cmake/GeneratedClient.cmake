# dt_generated_client(TARGET <lib> API <description folder> FOLDER <client folder below src/>
#                     [TEST_TARGET <test binary>])
#   Runs tools/gen_client.py over the description and adds the generated records and
#   operations to <lib>; the catalogue (every record and operation, for tests that walk them)
#   goes into <test binary> only. The generated files live in the build tree under
#   generated/<client folder>/; a changed description re-runs the configure step, since the
#   list of generated files follows from it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(dt_generated_client)
  cmake_parse_arguments(A "" "TARGET;API;FOLDER;TEST_TARGET" "" ${ARGN})
  set(generator ${PROJECT_SOURCE_DIR}/tools/gen_client.py)
  set(out ${PROJECT_BINARY_DIR}/generated/${A_FOLDER})
  file(GLOB description CONFIGURE_DEPENDS ${A_API}/*.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${generator} ${description})
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${generator} --api ${A_API} --out ${out} --list
    OUTPUT_VARIABLE names ERROR_VARIABLE problem RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The description in ${A_API} does not generate:\n${problem}")
  endif()
  set(files)
  set(lib_sources)
  set(test_sources)
  foreach(name ${names})
    list(APPEND files ${out}/${name})
    if(name MATCHES "^catalogue(_[0-9]+)?\\.cpp$")
      list(APPEND test_sources ${out}/${name})
    elseif(name MATCHES "\\.cpp$")
      list(APPEND lib_sources ${out}/${name})
    endif()
  endforeach()
  set(stamp ${out}/.generated)
  # The generator rewrites only the files whose text changed, so an edit of one record does
  # not rebuild every generated file.
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${files}
    COMMAND ${Python3_EXECUTABLE} ${generator} --api ${A_API} --out ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${generator} ${description}
    COMMENT "Generating the ${A_FOLDER} client"
    VERBATIM)
  add_custom_target(${A_TARGET}_generated DEPENDS ${stamp})
  target_sources(${A_TARGET} PRIVATE ${lib_sources})
  add_dependencies(${A_TARGET} ${A_TARGET}_generated)
  if(A_TEST_TARGET AND TARGET ${A_TEST_TARGET})
    target_sources(${A_TEST_TARGET} PRIVATE ${test_sources})
    add_dependencies(${A_TEST_TARGET} ${A_TARGET}_generated)
  endif()
endfunction()
