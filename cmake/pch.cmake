# Precompiled headers. Parsing Asio (with its coroutine, channel and parallel-group headers) and
# nlohmann JSON costs 3 to 6 s of CPU in every translation unit that includes them, a third of the
# heaviest ones; GoogleTest adds 2.5 s to every test. Each build tree compiles two headers once:
# alert_pch for the components and programs on the event loop, alert_test_pch (the same plus
# GoogleTest) for their tests. The lists only save time: a header missing here is parsed as usual.
#
# Every target of the project reuses one of them (REUSE_FROM), chosen when this file is included
# at the end of the configuration, so a new component needs no edit here. Reuse needs the same
# compile flags as the header was built with; the project's flags differ between targets only in
# warnings and in macros that none of these headers reads (g++ refuses a header built otherwise,
# and -Winvalid-pch, which CMake adds, turns that into an error under ALERT_WERROR).

set(ALERT_PCH_HEADERS
    <boost/asio/any_io_executor.hpp>
    <boost/asio/associated_executor.hpp>
    <boost/asio/async_result.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/deferred.hpp>
    <boost/asio/detached.hpp>
    <boost/asio/experimental/concurrent_channel.hpp>
    <boost/asio/experimental/parallel_group.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/post.hpp>
    <boost/asio/redirect_error.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp>
    <boost/asio/thread_pool.hpp>
    <boost/asio/use_awaitable.hpp>
    <nlohmann/json.hpp>)

add_library(alert_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(alert_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
target_precompile_headers(alert_pch PRIVATE ${ALERT_PCH_HEADERS})
alert_options(alert_pch)

if(ALERT_TESTS)
  add_library(alert_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(alert_test_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json
                                               GTest::gtest GTest::gmock)
  target_precompile_headers(alert_test_pch PRIVATE ${ALERT_PCH_HEADERS} <gtest/gtest.h>
                            <gmock/gmock.h>)
  alert_options(alert_test_pch)
endif()

# The targets that use them: those that are, or link through public dependencies, the task
# component. Asio's headers refer to its compiled part (asio_impl, linked through task), so a
# target without it must not include them; nor may asio_impl itself, which defines what the
# headers only declare.
set(_alert_pch_roots task)

function(_alert_sees_pch_headers target out)
  get_property(seen GLOBAL PROPERTY _alert_pch_seen_${target} SET)
  if(seen)
    get_property(result GLOBAL PROPERTY _alert_pch_seen_${target})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  set(result FALSE)
  if(target IN_LIST _alert_pch_roots)
    set(result TRUE)
  else()
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        set(libs "")
      else()
        get_target_property(libs ${target} LINK_LIBRARIES)
      endif()
      get_target_property(ilibs ${target} INTERFACE_LINK_LIBRARIES)
      foreach(dep IN LISTS libs ilibs)
        # $<LINK_ONLY:x> marks a private dependency of a static library: no headers flow from it.
        if(TARGET ${dep})
          _alert_sees_pch_headers(${dep} dep_result)
          if(dep_result)
            set(result TRUE)
            break()
          endif()
        endif()
      endforeach()
    endif()
  endif()
  set_property(GLOBAL PROPERTY _alert_pch_seen_${target} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_alert_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _alert_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Included once, after every target is defined.
function(_alert_precompile_headers)
  _alert_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^alert_(test_)?pch$")
      continue()
    endif()
    _alert_sees_pch_headers(${t} sees)
    if(NOT sees)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(ALERT_TESTS AND "GTest::gtest" IN_LIST libs)
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM alert_test_pch)
    else()
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM alert_pch)
    endif()
  endforeach()
endfunction()

_alert_precompile_headers()
