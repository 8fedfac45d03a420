# What cmake --install puts in place: the launcher (an application bundle on macOS) and the
# operators' tool, with the launcher's icons for Linux desktops.
include(GNUInstallDirs)
if(APPLE)
  install(TARGETS vylauncher BUNDLE DESTINATION .)
else()
  install(TARGETS vylauncher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(size 16 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/brimwal-launcher-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME brimwal-launcher.png)
  endforeach()
endif()
install(TARGETS vy-release-sign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
