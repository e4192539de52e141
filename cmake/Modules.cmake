# Helpers that keep every module's CMakeLists.txt to a few lines.
#
#   dt_library(NAME <target> LAYER <layer> JOB <text> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#     one static library per module folder group; its include root is src/. LAYER and JOB
#     (see dt_describe) give its line of the README's folder table.
#   dt_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [NO_UNITY ...])
#     one GoogleTest binary, registered with CTest by test discovery, linked with the shared
#     test machinery of tests/support/; its sources are compiled a few to a unit, but for those
#     named in NO_UNITY (see dt_test).
#   dt_optional_subdirectory(dir)
#     adds a folder when it holds a CMakeLists.txt.
#   dt_generated_sources(<file>...)
#     marks generated sources as such (see below).
#   dt_test_wanted(<name> <var>)
#     whether the test (binary) <name> is made in this build: DT_TESTS names them, all when
#     empty. Every test that is made is a dependency of the target "test_programs".
#   dt_tests_take_a_core(<test>...)
#     marks tests that keep a processor busy while they run (see below); dt_test's are.

set(DT_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

# Records a target's source folders (below src/, tests/ or the generated tree) and its direct
# dependencies, for the layering check (tools/check_layers) that dt_write_module_map feeds.
function(dt_record_module name kind)
  set_property(GLOBAL APPEND PROPERTY DT_MODULES ${name})
  set_property(GLOBAL PROPERTY DT_MODULE_KIND_${name} ${kind})
  dt_record_dirs(${name} FILES ${ARGN})
endfunction()

# dt_record_dirs(<name> FILES <file>... | DIRS <folder>...)
function(dt_record_dirs name)
  cmake_parse_arguments(A "" "" "FILES;DIRS" ${ARGN})
  set(folders ${A_DIRS})
  foreach(src ${A_FILES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    list(APPEND folders ${dir})
  endforeach()
  set(dirs)
  foreach(dir ${folders})
    get_filename_component(dir ${dir} ABSOLUTE)
    foreach(root ${DT_SRC_ROOT} ${PROJECT_SOURCE_DIR}/tests ${PROJECT_BINARY_DIR}/generated)
      string(FIND "${dir}/" "${root}/" at)
      if(at EQUAL 0)
        file(RELATIVE_PATH rel ${root} ${dir})
        list(APPEND dirs ${rel})
        break()
      endif()
    endforeach()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY DT_MODULE_DIRS_${name} ${dirs})
endfunction()

function(dt_record_deps name)
  set_property(GLOBAL APPEND PROPERTY DT_MODULE_DEPS_${name} ${ARGN})
endfunction()

# dt_describe(<name> LAYER <layer> JOB <text>)
#   The layer a library or program sits in (one of the layers tools/folder_table.py lists) and
#   its job in a few words, for the README's folder table; the text holds no ';'.
function(dt_describe name)
  cmake_parse_arguments(A "" "LAYER;JOB" "" ${ARGN})
  set_property(GLOBAL PROPERTY DT_MODULE_LAYER_${name} "${A_LAYER}")
  set_property(GLOBAL PROPERTY DT_MODULE_JOB_${name} "${A_JOB}")
endfunction()

# Writes <build>/modules.txt: one line per library, program or test binary, "name<TAB>kind
# <TAB>folders<TAB>dependencies<TAB>layer<TAB>job", lists separated by ';'.
function(dt_write_module_map)
  get_property(modules GLOBAL PROPERTY DT_MODULES)
  set(text "")
  foreach(m ${modules})
    get_property(kind GLOBAL PROPERTY DT_MODULE_KIND_${m})
    get_property(dirs GLOBAL PROPERTY DT_MODULE_DIRS_${m})
    get_property(deps GLOBAL PROPERTY DT_MODULE_DEPS_${m})
    get_property(layer GLOBAL PROPERTY DT_MODULE_LAYER_${m})
    get_property(job GLOBAL PROPERTY DT_MODULE_JOB_${m})
    list(REMOVE_DUPLICATES dirs)
    string(APPEND text "${m}\t${kind}\t${dirs}\t${deps}\t${layer}\t${job}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/modules.txt "${text}")
endfunction()

function(dt_library)
  cmake_parse_arguments(A "" "NAME;LAYER;JOB" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  dt_record_module(${A_NAME} library ${A_SOURCES})
  if(A_LAYER OR A_JOB)
    dt_describe(${A_NAME} LAYER "${A_LAYER}" JOB "${A_JOB}")
  endif()
  dt_record_deps(${A_NAME} ${A_DEPS} ${A_PRIVATE_DEPS})
  # src/ is searched for quoted includes only: some of its folders share names with system
  # header folders (src/debug/ and libstdc++'s <debug/debug.h>), which -I would shadow.
  target_compile_options(${A_NAME} PUBLIC "SHELL:-iquote ${DT_SRC_ROOT}")
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  dt_library_pch(${A_NAME})
endfunction()

# Generated sources are large and their records are made and read by one thread at a time, so
# the ThreadSanitizer build compiles them unoptimised, which takes a quarter off their share of
# its build time. They stay instrumented: a file built without the checker hides its accesses
# from it and can make it report races that are not there. A precompiled header made at -O1
# does not serve them.
function(dt_generated_sources)
  if(DT_TSAN)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-O0"
                                SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

function(dt_test_wanted name var)
  if(NOT DT_BUILD_TESTS)
    set(${var} FALSE PARENT_SCOPE)
  elseif(NOT DT_TESTS OR name IN_LIST DT_TESTS)
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Makes the programs a test needs part of the target "test_programs", which builds just what the
# registered tests run.
function(dt_tests_need)
  if(NOT TARGET test_programs)
    add_custom_target(test_programs)
  endif()
  add_dependencies(test_programs ${ARGN})
endfunction()

# A test that keeps a processor busy takes one slot of the resource "cores", of which
# scripts/test offers CTest one per processor (a resource spec file): however many tests CTest
# runs at once, those that compute never outnumber the processors. The end-to-end tests, which
# mostly wait on the engine's timers, take none and run beside them.
set(DT_TAKES_A_CORE RESOURCE_GROUPS cores:1)

function(dt_tests_take_a_core)
  set_tests_properties(${ARGN} PROPERTIES ${DT_TAKES_A_CORE})
endfunction()

function(dt_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENV;NO_UNITY" ${ARGN})
  dt_test_wanted(${A_NAME} wanted)
  if(NOT wanted)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  dt_tests_need(${A_NAME})
  dt_record_module(${A_NAME} test ${A_SOURCES})
  dt_record_deps(${A_NAME} ${A_DEPS} dt_test_support)
  target_compile_options(${A_NAME} PRIVATE "SHELL:-iquote ${DT_SRC_ROOT}" "SHELL:-iquote ${PROJECT_SOURCE_DIR}")
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} dt_test_support GTest::gmock GTest::gtest_main)
  # Tests describe requests and options with designated initializers, which GCC 12 still warns
  # about for the members they leave out.
  target_compile_options(${A_NAME} PRIVATE -Wno-missing-field-initializers)
  # Each UBSan check keeps a record with pointers, which AddressSanitizer guards as a global of
  # its own: millions of pointers in a large test binary, which a position-independent
  # executable relocates at every start, once per test. Linked at a fixed address it needs no
  # relocating, and a test process starts in about two thirds of the time.
  if(DT_SANITIZE)
    target_link_options(${A_NAME} PRIVATE -no-pie)
  endif()
  # A unity build: the test files are compiled a few to a unit. They share the headers of
  # GoogleTest, the test machinery and the module under test, and the inline code those
  # instantiate, which made most of each test object's build time. A file named in NO_UNITY is
  # compiled on its own: one whose file-local names clash with a neighbour's (the units follow
  # the order of the files, so a new file can bring a clash to light), or one that changes too
  # often to be worth the risk.
  set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  dt_test_pch(${A_NAME})
  if(A_NO_UNITY)
    set_source_files_properties(${A_NO_UNITY} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT} ${DT_TAKES_A_CORE})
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

# dt_module(NAME <lib> LAYER <layer> JOB <text> DIRS <dir>... [DEPS ...] [PRIVATE_DEPS ...]
#           [TEST_DEPS ...] [TEST_ENV ...] [OWN_TEST_DIRS <dir>...] [NO_UNITY <file>...])
#   A library made of every .cpp in the given folders (relative to the current folder) except
#   the *_test.cpp files, which form the test binary <lib>_test, and the *_test_support.cpp
#   files, which form <lib>_test_support: test code that the tests of modules above may link
#   too. New files need no edit here. The tests of a folder named in OWN_TEST_DIRS (one of
#   DIRS, without "/") form a binary of their own instead, <lib>_<dir>_test, which a build that
#   names its tests (DT_TESTS) can take without the rest. NO_UNITY names test files (relative
#   to the current folder) that are compiled each on its own (see dt_test).
function(dt_module)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;LAYER;JOB"
                        "DIRS;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_ENV;LABELS;OWN_TEST_DIRS;NO_UNITY"
                        ${ARGN})
  set(srcs)
  set(tests)
  set(support)
  foreach(d ${A_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    foreach(f ${found})
      if(f MATCHES "_test\\.cpp$" AND d IN_LIST A_OWN_TEST_DIRS)
        list(APPEND own_tests_${d} ${f})
      elseif(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      elseif(f MATCHES "_test_support\\.cpp$")
        list(APPEND support ${f})
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  dt_library(NAME ${A_NAME} LAYER "${A_LAYER}" JOB "${A_JOB}"
             SOURCES ${srcs} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  set(folders)
  foreach(d ${A_DIRS})
    list(APPEND folders ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  dt_record_dirs(${A_NAME} DIRS ${folders})
  set(test_deps ${A_NAME} ${A_TEST_DEPS})
  if(support AND DT_BUILD_TESTS)
    dt_library(NAME ${A_NAME}_test_support SOURCES ${support} DEPS ${A_NAME} dt_test_support)
    list(APPEND test_deps ${A_NAME}_test_support)
  endif()
  if(tests)
    dt_test(NAME ${A_NAME}_test SOURCES ${tests} DEPS ${test_deps}
            ENV ${A_TEST_ENV} LABELS ${A_LABELS} TIMEOUT ${A_TIMEOUT} NO_UNITY ${A_NO_UNITY})
  endif()
  foreach(d ${A_OWN_TEST_DIRS})
    if(own_tests_${d})
      dt_test(NAME ${A_NAME}_${d}_test SOURCES ${own_tests_${d}} DEPS ${test_deps}
              ENV ${A_TEST_ENV} LABELS ${A_LABELS} TIMEOUT ${A_TIMEOUT} NO_UNITY ${A_NO_UNITY})
    endif()
  endforeach()
endfunction()
