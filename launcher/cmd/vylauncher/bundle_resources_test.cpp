#include "launcher/cmd/vylauncher/bundle_resources.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vy::app {
namespace {

TEST(BundledCAFile, FoundOnlyInsideABundleThatCarriesIt) {
  test::TempDir dir;
  const std::string app = dir / "Brimwal Launcher.app";
  test::writeFile(app + "/Contents/MacOS/Brimwal Launcher", "exe");
  test::writeFile(app + "/Contents/Resources/cacert.pem", "pem");
  test::writeFile(dir / "Bare.app/Contents/MacOS/exe", "exe");
  test::writeFile(dir / "plain/Contents/MacOS/exe", "exe");
  test::writeFile(dir / "plain/Contents/Resources/cacert.pem", "pem");
  std::filesystem::create_directories(dir.path() / "Folder.app/Contents/Resources/cacert.pem");
  struct Case {
    const char* name;
    std::string exe, want;
  };
  const Case cases[] = {
      {"in the bundle", app + "/Contents/MacOS/Brimwal Launcher", app + "/Contents/Resources/cacert.pem"},
      {"the folders in other letter case name no file on this folder", dir / "brimwal launcher.APP/contents/macos/x",
       ""},
      {"a bundle without the file", dir / "Bare.app/Contents/MacOS/exe", ""},
      {"not a bundle", dir / "plain/Contents/MacOS/exe", ""},
      {"a folder where the file should be", dir / "Folder.app/Contents/MacOS/exe", ""},
      {"beside the bundle's executable folder", app + "/Contents/Brimwal Launcher", ""},
      {"no path", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bundledCAFile(c.exe), c.want);
  }
}

}  // namespace
}  // namespace vy::app
