// The GUI application of the window: Qt's application object with our identifier, the launcher
// theme over Qt's default look, and the launcher picture as its icon. One per process, created and
// used on the main thread.
#pragma once

#include <QApplication>
#include <memory>

#include "launcher/cmd/vylauncher/desktop/view/desktop_theme.h"

namespace vy::app {

inline constexpr const char* kDesktopAppId = "example.brimwal.vylauncher";

class desktopApplication {
 public:
  // argc and argv must outlive the application (Qt keeps references to them).
  desktopApplication(int& argc, char** argv);
  ~desktopApplication();
  desktopApplication(const desktopApplication&) = delete;
  desktopApplication& operator=(const desktopApplication&) = delete;

  const desktopTheme& theme() const { return *theme_; }
  // Runs the event loop until the last window closes or quit() is called.
  int exec();

 private:
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<qtDefaultTheme> base_;
  std::unique_ptr<launcherDesktopTheme> theme_;
};

}  // namespace vy::app
