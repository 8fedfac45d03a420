# Warnings for the project's own targets; errors only where VY_WERROR asks for them (our own
# checks), so that a distributor's compiler with new false positives still builds.
function(vy_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
  if(VY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
