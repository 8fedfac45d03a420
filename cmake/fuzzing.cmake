# libFuzzer targets, opt-in and not part of scripts/test: they need clang 16 with its fuzzer
# and sanitizer runtimes (Debian packages clang-16 and libclang-rt-16-dev). Configure a build
# folder of its own with clang and build only the fuzz targets:
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DVY_FUZZ=ON -DVY_BUILD_TESTS=OFF -DVY_BUILD_BENCH=OFF
#   cmake --build build-fuzz -j3 --target envelope_fuzz
#   build-fuzz/launcher/core/release/fuzz/envelope_fuzz -max_total_time=600 -rss_limit_mb=2048 \
#     corpus/ launcher/core/release/fuzz/seeds/envelope
# In such a build every library is compiled with the fuzzer's coverage and with ASan and UBSan,
# so the targets see into the code they call. In the ordinary build each target becomes a
# replay of its committed seeds through the same entry function, run by ctest (label unit).
option(VY_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(VY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "VY_FUZZ needs clang 16 or later (-DCMAKE_CXX_COMPILER=clang++-16); found "
                        "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Wno-unknown-warning-option
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only to a compiler that announces C++20 concepts in full
  # (__cpp_concepts 202002). Clang 16 compiles that header correctly but still announces 201907.
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

# vy_fuzzer(name SOURCES ... DEPS ... SEEDS folder): a libFuzzer target in a VY_FUZZ build,
# otherwise a unit test that replays every file of the seed folder through the target.
function(vy_fuzzer name)
  cmake_parse_arguments(A "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  if(VY_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(VY_BUILD_TESTS)
    # The replay's main, compiled once for every target.
    if(NOT TARGET vy_fuzz_replay)
      add_library(vy_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
      vy_warnings(vy_fuzz_replay)
    endif()
    add_executable(${name}_replay ${A_SOURCES})
    target_link_libraries(${name}_replay PRIVATE ${A_DEPS} vy_fuzz_replay)
    vy_warnings(${name}_replay)
    add_test(NAME ${name}_seeds COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${A_SEEDS})
    set_tests_properties(${name}_seeds PROPERTIES LABELS unit)
  endif()
endfunction()
