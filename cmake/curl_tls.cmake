# The certificate pin check is an OpenSSL verify hook on each connection's context, which libcurl
# hands over only when it runs on OpenSSL, and which must be the OpenSSL this build links: on any
# other TLS library (the system libcurl of macOS runs on Secure Transport or LibreSSL) pins would
# never be checked. Such a libcurl is refused here, at configure time; a launcher built anyway
# (cross-compiled, where nothing can be run) still refuses to start a pinned client on one.

set(_vy_curl_tls_fix
  "Build against an OpenSSL-based libcurl and the same OpenSSL: on Debian the package libcurl4-openssl-dev; on macOS Homebrew's curl and openssl@3 (-DCMAKE_PREFIX_PATH=\"$(brew --prefix curl);$(brew --prefix openssl@3)\"), never the system libcurl.")

# Judges libcurl's text for its TLS side (curl_version_info's ssl_version: with several libraries,
# those not in use in parentheses) and whether it took the context hook, against the version of
# the OpenSSL found: another version is another copy of the library, with contexts of its own.
# Sets out to an empty text when pins can be checked, else to why not.
function(vy_curl_tls_problem version hook_taken openssl_version out)
  string(REGEX REPLACE "\\([^)]*\\)" "" active "${version}")
  string(STRIP "${active}" active)
  string(REGEX REPLACE " .*" "" active "${active}")
  if(active STREQUAL "")
    set(problem "libcurl has no TLS library in use")
  elseif(NOT active STREQUAL "OpenSSL/${openssl_version}")
    set(problem "libcurl uses the TLS library ${active}")
  elseif(NOT hook_taken)
    set(problem "libcurl (${active}) refuses CURLOPT_SSL_CTX_FUNCTION")
  else()
    set(problem "")
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Builds and runs a probe against CURL::libcurl and stops the configuration when pins could not
# be checked with it.
function(vy_require_openssl_curl)
  if(CMAKE_CROSSCOMPILING)
    message(WARNING "libcurl's TLS library cannot be checked when cross-compiling; a pinned launcher refuses to start on one that is not OpenSSL ${OPENSSL_VERSION}")
    return()
  endif()
  try_run(vy_curl_tls_run vy_curl_tls_compile
    ${CMAKE_BINARY_DIR}/vy_curl_tls_probe ${PROJECT_SOURCE_DIR}/cmake/curl_tls_probe.cpp
    LINK_LIBRARIES CURL::libcurl
    COMPILE_OUTPUT_VARIABLE compile_output
    RUN_OUTPUT_VARIABLE run_output)
  if(NOT vy_curl_tls_compile)
    message(FATAL_ERROR "Cannot build a program against libcurl to see its TLS library:\n${compile_output}")
  endif()
  string(STRIP "${run_output}" version)
  if(vy_curl_tls_run EQUAL 0)
    set(hook_taken TRUE)
  else()
    set(hook_taken FALSE)
  endif()
  vy_curl_tls_problem("${version}" ${hook_taken} "${OPENSSL_VERSION}" problem)
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "Certificate pins need a libcurl built on OpenSSL ${OPENSSL_VERSION}: ${problem} (libcurl ${CURL_VERSION_STRING} at ${CURL_LIBRARIES}).\n${_vy_curl_tls_fix}")
  endif()
  message(STATUS "libcurl's TLS library: ${version}")
endfunction()
