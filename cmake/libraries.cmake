# A library of the project: vy_library(name SOURCES ... DEPS ... PRIVATE_DEPS ...).
# Includes are spelled from the repository root, which is the only include root a target gets.
function(vy_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  vy_warnings(${name})
endfunction()

# A header-only module: vy_header_library(name DEPS ...).
function(vy_header_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} INTERFACE ${A_DEPS})
endfunction()
