# Precompiled headers: the standard library, fmt and base's error and context headers that
# nearly every source includes, and GoogleTest for the tests. Parsing them again took a second
# or two of each object's build time, most of the build for small sources.
#
# One header is precompiled for all libraries (target dt_pch) and one for all test binaries
# (dt_test_pch); each target reuses it (REUSE_FROM). The compiler takes a precompiled header
# only where the flags it was made with agree (position-independent code, -pthread, the
# optimisation level, the macros its headers test), so each is made by a stand-in target built
# as its users are: dt_pch as a library, dt_test_pch as a test binary. A source whose flags
# differ compiles its headers as text, with a warning (-Winvalid-pch) that tells of it.
#
# The headers are included ahead of each source, in every build, so a source that forgets one
# of them still builds; only these few foundation headers are chosen so.

set(DT_PCH_HEADERS
    <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <utility> <vector> <fmt/format.h>
    ${DT_SRC_ROOT}/base/error/error.h ${DT_SRC_ROOT}/base/context/context.h)
set(DT_TEST_PCH_HEADERS ${DT_PCH_HEADERS} <atomic> <filesystem> <thread> <gtest/gtest.h>)

# The stand-ins, each with the flags of the targets it serves.
function(dt_precompiled_headers)
  set(empty ${PROJECT_BINARY_DIR}/pch/empty.cpp)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "int main() { return 0; }\n")
  endif()
  add_library(dt_pch OBJECT ${empty})
  target_compile_options(dt_pch PRIVATE "SHELL:-iquote ${DT_SRC_ROOT}")
  target_link_libraries(dt_pch PRIVATE fmt::fmt)
  target_precompile_headers(dt_pch PRIVATE ${DT_PCH_HEADERS})
  if(DT_BUILD_TESTS)
    add_executable(dt_test_pch EXCLUDE_FROM_ALL ${empty})
    target_link_libraries(dt_test_pch PRIVATE dt_test_support GTest::gtest)
    target_precompile_headers(dt_test_pch PRIVATE ${DT_TEST_PCH_HEADERS})
  endif()
endfunction()

function(dt_library_pch target)
  target_precompile_headers(${target} REUSE_FROM dt_pch)
endfunction()

function(dt_test_pch target)
  target_precompile_headers(${target} REUSE_FROM dt_test_pch)
endfunction()
