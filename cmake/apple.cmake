# The macOS application bundle and its icon.
#
# The launcher's version, which the bundle and the tools announce, is the one the engine
# compares releases with (LauncherVersion in launcher/core/engine/engine.h).
file(STRINGS ${PROJECT_SOURCE_DIR}/launcher/core/engine/engine.h _vy_version_line
     REGEX "LauncherVersion = [0-9]+")
string(REGEX REPLACE ".*LauncherVersion = ([0-9]+).*" "\\1" VY_LAUNCHER_VERSION "${_vy_version_line}")
if(NOT VY_LAUNCHER_VERSION MATCHES "^[0-9]+$")
  message(FATAL_ERROR "LauncherVersion not found in launcher/core/engine/engine.h")
endif()

set(VY_BUNDLE_ID "com.brimwal.launcher" CACHE STRING "Bundle identifier of the macOS application")
# Debian's ca-certificates: the authorities the bundle trusts, as players' Macs have no OpenSSL
# CA file. On a Mac, copy this file from a Debian machine and point VY_CA_BUNDLE at it.
set(VY_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM file of certificate authorities shipped in the bundle's Resources (from Debian's ca-certificates)")

# The bundle's icon from assets/icons: png2icns (icnsutils) wherever it is installed, else
# Apple's iconutil from an .iconset folder. Sets out_var to the file, or empty without either.
function(vy_macos_icon out_var)
  set(icons ${PROJECT_SOURCE_DIR}/assets/icons)
  set(icns ${CMAKE_BINARY_DIR}/macos/BrimwalLauncher.icns)
  find_program(VY_PNG2ICNS png2icns)
  find_program(VY_ICONUTIL iconutil)
  if(VY_PNG2ICNS)
    set(pngs ${icons}/brimwal-launcher-16.png ${icons}/brimwal-launcher-32.png ${icons}/brimwal-launcher-48.png
             ${icons}/brimwal-launcher-128.png ${icons}/brimwal-launcher-256.png)
    add_custom_command(OUTPUT ${icns}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/macos
      COMMAND ${VY_PNG2ICNS} ${icns} ${pngs} > /dev/null
      DEPENDS ${pngs}
      COMMENT "Making the macOS icon")
  elseif(VY_ICONUTIL)
    set(set ${CMAKE_BINARY_DIR}/macos/BrimwalLauncher.iconset)
    add_custom_command(OUTPUT ${icns}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${set}
      COMMAND ${CMAKE_COMMAND} -E copy ${icons}/brimwal-launcher-16.png ${set}/icon_16x16.png
      COMMAND ${CMAKE_COMMAND} -E copy ${icons}/brimwal-launcher-32.png ${set}/icon_16x16@2x.png
      COMMAND ${CMAKE_COMMAND} -E copy ${icons}/brimwal-launcher-32.png ${set}/icon_32x32.png
      COMMAND ${CMAKE_COMMAND} -E copy ${icons}/brimwal-launcher-64.png ${set}/icon_32x32@2x.png
      COMMAND ${CMAKE_COMMAND} -E copy ${icons}/brimwal-launcher-128.png ${set}/icon_128x128.png
      COMMAND ${CMAKE_COMMAND} -E copy ${icons}/brimwal-launcher-256.png ${set}/icon_128x128@2x.png
      COMMAND ${CMAKE_COMMAND} -E copy ${icons}/brimwal-launcher-256.png ${set}/icon_256x256.png
      COMMAND ${VY_ICONUTIL} -c icns -o ${icns} ${set}
      DEPENDS ${icons}/brimwal-launcher-256.png
      COMMENT "Making the macOS icon")
  else()
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(${out_var} ${icns} PARENT_SCOPE)
endfunction()

# vy_macos_bundle(target): on Apple, target becomes "Brimwal Launcher.app" with its Info.plist,
# icon and authorities file. Elsewhere the icon is still made and checked (ctest macos_icon), so
# that a Linux build proves what the Mac build will pack.
function(vy_macos_bundle target)
  vy_macos_icon(icns)
  if(NOT APPLE)
    if(icns AND VY_BUILD_TESTS)
      add_custom_target(vy_macos_icon ALL DEPENDS ${icns})
      find_package(Python3 REQUIRED COMPONENTS Interpreter)
      add_test(NAME macos_icon COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/macos/check_icns.py ${icns})
      set_tests_properties(macos_icon PROPERTIES LABELS unit)
      # The packing script needs a Mac; anywhere else it must stop at once and say so.
      add_test(NAME macos_package_refuses_elsewhere
        COMMAND bash -c "! out=$(\"$0\" \"$1\" 2>&1) && printf '%s\\n' \"$out\" | grep -q 'runs on macOS only'"
                ${PROJECT_SOURCE_DIR}/packaging/macos/package.sh ${CMAKE_BINARY_DIR}/macos/package-out)
      set_tests_properties(macos_package_refuses_elsewhere PROPERTIES LABELS unit)
    endif()
    return()
  endif()
  if(NOT icns)
    message(FATAL_ERROR "The bundle's icon needs png2icns (icnsutils) or Apple's iconutil")
  endif()
  if(NOT EXISTS "${VY_CA_BUNDLE}")
    message(FATAL_ERROR "VY_CA_BUNDLE (${VY_CA_BUNDLE}) does not exist: copy /etc/ssl/certs/ca-certificates.crt "
                        "from a Debian machine with ca-certificates and pass -DVY_CA_BUNDLE=<that file>")
  endif()
  set(VY_BUNDLE_NAME "Brimwal Launcher")
  set(VY_BUNDLE_EXECUTABLE "Brimwal Launcher")
  set(VY_BUNDLE_ICON "BrimwalLauncher.icns")
  set(VY_MACOS_MINIMUM "${CMAKE_OSX_DEPLOYMENT_TARGET}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in ${CMAKE_BINARY_DIR}/macos/Info.plist @ONLY)
  set(ca ${CMAKE_BINARY_DIR}/macos/cacert.pem)
  configure_file(${VY_CA_BUNDLE} ${ca} COPYONLY)
  target_sources(${target} PRIVATE ${icns} ${ca})
  set_source_files_properties(${icns} ${ca} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(${target} PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME "${VY_BUNDLE_EXECUTABLE}"
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_BINARY_DIR}/macos/Info.plist)
endfunction()
