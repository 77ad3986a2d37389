# One place for the options every target of the project is built with.

# The hardening Debian builds its packages with (dpkg-buildflags with hardening=+all less PIE,
# which g++ already defaults to), in every tree: the RelWithDebInfo tree that the tests run is the
# one the package is made from. _FORTIFY_SOURCE needs an optimizing build, and stays out of the
# sanitizer trees, whose own checks of the same calls it would bypass (ASan intercepts memcpy,
# not __memcpy_chk).
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
if(NOT ALERT_SANITIZE AND NOT ALERT_TSAN)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)

if(ALERT_SANITIZE AND ALERT_TSAN)
  message(FATAL_ERROR "ALERT_SANITIZE and ALERT_TSAN need separate build trees")
endif()
# The sanitizer trees compile at -O1 with line tables only (-g1), placed after the build type's
# -O2 -g so they win: the reports keep every frame with its file and line (inlined ones too), and
# the Asio-heavy sources compile in about 40 % less time.
set(ALERT_SANITIZER_CODEGEN -O1 -g1 -fno-omit-frame-pointer)
if(ALERT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      ${ALERT_SANITIZER_CODEGEN})
  add_link_options(-fsanitize=address,undefined)
  # With the sanitizers' instrumentation g++ 12 reports uninitialised reads inside Beast's parser
  # and a new/delete mismatch on Asio's coroutine frames (which pair their own operators) that its
  # flow analysis cannot rule out; the same code is clean without instrumentation.
  add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
endif()
if(ALERT_TSAN)
  add_compile_options(-fsanitize=thread ${ALERT_SANITIZER_CODEGEN})
  add_link_options(-fsanitize=thread)
endif()

# In a unity build the sources are included into one file, so g++ takes a coroutine frame that
# holds a type from a source's anonymous namespace for a header type doing so (subobject-linkage);
# compiled one by one the same sources are clean.
function(alert_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                         $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>
                         $<$<BOOL:${ALERT_WERROR}>:-Werror>)
endfunction()

# alert_library(name SOURCES a.cpp ... DEPS other ...): one component, one static library.
# The include root is the source root, so includes name the component's directory.
function(alert_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  alert_options(${name})
endfunction()

# alert_test(name SOURCES t.cpp ... DEPS lib ... [LABELS l ...]): one GoogleTest executable under CTest.
function(alert_test name)
  # SERIAL: the test's cases run alone, with nothing else of the run beside them.
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # Test sources each keep their own helpers under the same short names: never one unit.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  alert_options(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND properties LABELS "${A_LABELS}")
  endif()
  if(A_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()
