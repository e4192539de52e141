# Helpers that keep every module's CMakeLists.txt to a few lines.
#
#   dt_library(NAME <target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#     one static library per module folder group; its include root is src/.
#   dt_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...])
#     one GoogleTest binary, registered with CTest by test discovery, linked with the shared
#     test machinery of tests/support/.
#   dt_optional_subdirectory(dir)
#     adds a folder when it holds a CMakeLists.txt.

set(DT_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

function(dt_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  # src/ is searched for quoted includes only: some of its folders share names with system
  # header folders (src/debug/ and libstdc++'s <debug/debug.h>), which -I would shadow.
  target_compile_options(${A_NAME} PUBLIC "SHELL:-iquote ${DT_SRC_ROOT}")
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

function(dt_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT DT_BUILD_TESTS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE "SHELL:-iquote ${DT_SRC_ROOT}" "SHELL:-iquote ${PROJECT_SOURCE_DIR}")
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} dt_test_support GTest::gmock GTest::gtest_main)
  # Tests describe requests and options with designated initializers, which GCC 12 still warns
  # about for the members they leave out.
  target_compile_options(${A_NAME} PRIVATE -Wno-missing-field-initializers)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

function(dt_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT DT_BUILD_BENCH)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE "SHELL:-iquote ${DT_SRC_ROOT}" "SHELL:-iquote ${PROJECT_SOURCE_DIR}")
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

macro(dt_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()

# dt_module(NAME <lib> DIRS <dir>... [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_ENV ...])
#   A library made of every .cpp in the given folders (relative to the current folder) except
#   the *_test.cpp files, which form the test binary <lib>_test. New files need no edit here.
function(dt_module)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "DIRS;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_ENV;LABELS" ${ARGN})
  set(srcs)
  set(tests)
  foreach(d ${A_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    foreach(f ${found})
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  dt_library(NAME ${A_NAME} SOURCES ${srcs} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  if(tests)
    dt_test(NAME ${A_NAME}_test SOURCES ${tests} DEPS ${A_NAME} ${A_TEST_DEPS}
            ENV ${A_TEST_ENV} LABELS ${A_LABELS} TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()
