# vy_test(name SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK name]): one GoogleTest executable
# registered with ctest; tests that hold the same lock never run at the same time.
function(vy_test name)
  if(NOT VY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vy_warnings(${name})
  set(extra "")
  if(A_RESOURCE_LOCK)
    set(extra RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${A_LABELS}" ENVIRONMENT "VY_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared" ${extra}
    DISCOVERY_TIMEOUT 60)
endfunction()
