# Which C++ standard library the build uses, and what that changes.
#
# VY_LIBCXX builds against LLVM's libc++, the C++ library of Apple's toolchains. Debian builds its
# C++ libraries for libstdc++, so in such a build GoogleTest is compiled from its source
# (/usr/src/googletest), fmt is used header-only, the Qt window is left out (VY_BUILD_WINDOW), and
# the tests that need the loopback HTTP(S) server (cpp-httplib, a compiled C++ library) are left
# out too. C libraries (curl, OpenSSL, ICU's C interface, zstd) serve both.
option(VY_LIBCXX "Build against libc++ (the C++ library of Apple's toolchains)" OFF)

if(VY_LIBCXX AND NOT APPLE)
  add_compile_options(-stdlib=libc++)
  add_link_options(-stdlib=libc++)
endif()

# std::jthread and std::stop_token carry cancellation through the engine. libc++ before 20 keeps
# them behind -fexperimental-library; ask for the flag only when the library needs it.
include(CheckCXXSourceCompiles)
set(_vy_jthread_probe [=[
#include <stop_token>
#include <thread>
int main() { std::jthread t([](std::stop_token s) { (void)s.stop_requested(); }); return 0; }
]=])
set(CMAKE_REQUIRED_FLAGS "-std=c++23")
if(VY_LIBCXX AND NOT APPLE)
  string(APPEND CMAKE_REQUIRED_FLAGS " -stdlib=libc++")
endif()
check_cxx_source_compiles("${_vy_jthread_probe}" VY_HAVE_JTHREAD)
if(NOT VY_HAVE_JTHREAD)
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS} -fexperimental-library")
  check_cxx_source_compiles("${_vy_jthread_probe}" VY_HAVE_EXPERIMENTAL_JTHREAD)
  if(NOT VY_HAVE_EXPERIMENTAL_JTHREAD)
    message(FATAL_ERROR "This C++ library has no std::jthread and std::stop_token, not even with "
                        "-fexperimental-library. The launcher needs clang 19 with libc++ 19 or later "
                        "(on macOS Xcode 16.3 or later), or g++ 12 with libstdc++ 12 or later.")
  endif()
  add_compile_options(-fexperimental-library)
  add_link_options(-fexperimental-library)
endif()
unset(CMAKE_REQUIRED_FLAGS)
