# vy_test(name SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK name] [ENVIRONMENT VAR=value ...]): one
# GoogleTest executable registered with ctest; tests that hold the same lock never run at the same
# time; ENVIRONMENT adds variables to the environment its tests run in.
function(vy_test name)
  if(NOT VY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  # A test whose helper this build cannot have (VY_LIBCXX: the loopback server) is not built.
  foreach(dep IN LISTS A_DEPS)
    if(dep IN_LIST VY_UNAVAILABLE_TEST_DEPS)
      message(STATUS "${name}: left out, needs ${dep}")
      return()
    endif()
  endforeach()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # The modules that start threads also run their unit tests under ThreadSanitizer
  # (scripts/test --tsan builds the target threaded_tests and runs the label threaded).
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(threaded OFF)
  if(rel MATCHES "^launcher/core/(store|net|engine|platform|delta)$" AND "unit" IN_LIST A_LABELS)
    set(threaded ON)
    set_property(GLOBAL APPEND PROPERTY VY_THREADED_TESTS ${name})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vy_warnings(${name})
  set(extra "")
  if(A_RESOURCE_LOCK)
    set(extra RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  set(env "VY_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared")
  include(GoogleTest)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${A_LABELS}" ENVIRONMENT "${env}" ${extra}
    DISCOVERY_TIMEOUT 60)
  if(A_ENVIRONMENT)
    # Discovery splits every list it is given into separate properties, so a longer environment is
    # set by a script that ctest reads after the discovered tests.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
    file(WRITE ${script}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${A_ENVIRONMENT}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  if(threaded)
    # A second label goes the same way as a longer environment.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${A_LABELS};threaded]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()
