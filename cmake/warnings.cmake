# Warnings for the project's own targets; errors only where VY_WERROR asks for them (our own
# checks), so that a distributor's compiler with new false positives still builds.
# -Wshadow=local is GCC's spelling: clang refuses it, and its nearest match warns about a local
# that shadows another local or a parameter (its -Wshadow also covers names of the namespace).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VY_SHADOW_WARNINGS -Wshadow=local)
else()
  set(VY_SHADOW_WARNINGS -Wshadow)
endif()

function(vy_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic ${VY_SHADOW_WARNINGS} -Wnon-virtual-dtor)
  if(VY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
