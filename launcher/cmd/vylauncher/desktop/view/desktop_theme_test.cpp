#include "launcher/cmd/vylauncher/desktop/view/desktop_theme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vy::app {
namespace {

// A base theme that answers with values no launcher colour or size has and records each request.
class recordingTheme final : public desktopTheme {
 public:
  mutable std::vector<std::string> asked;
  rgba Color(std::string_view name, themeVariant variant) const override {
    asked.push_back(std::string(name));
    return variant == themeVariant::light ? rgba{1, 2, 3, 4} : rgba{5, 6, 7, 8};
  }
  QFont Font(std::string_view style) const override {
    asked.push_back(std::string(style));
    QFont f(QStringLiteral("Base Family"));
    f.setPixelSize(19);
    return f;
  }
  QIcon Icon(std::string_view name) const override {
    asked.push_back(std::string(name));
    return {};
  }
  float Size(std::string_view name) const override {
    asked.push_back(std::string(name));
    return 99.5F;
  }
};

TEST(LauncherDesktopTheme, NamedColoursAreTheSameInBothVariants) {
  struct Case {
    const char* name;
    rgba want;
  } cases[] = {
      {"background", {8, 12, 19, 255}}, {"foreground", {239, 242, 247, 255}},  {"primary", {206, 154, 57, 255}},
      {"button", {20, 27, 39, 238}},    {"disabledButton", {45, 51, 61, 255}}, {"disabled", {120, 131, 146, 255}},
      {"hover", {178, 131, 48, 70}},    {"pressed", {176, 126, 39, 130}},      {"focus", {224, 181, 91, 255}},
  };
  recordingTheme base;
  launcherDesktopTheme theme(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(theme.Color(c.name, themeVariant::light), c.want);
    EXPECT_EQ(theme.Color(c.name, themeVariant::dark), c.want);
  }
  EXPECT_TRUE(base.asked.empty());
}

TEST(LauncherDesktopTheme, OtherColourNamesGoToTheBaseWithTheirVariant) {
  // Names are compared exactly: another case or a near name is not ours.
  for (const char* name : {"Primary", "FOCUS", "primary ", "", "shadow", "foregroundOnPrimary", "disabledbutton"}) {
    SCOPED_TRACE(name);
    recordingTheme base;
    launcherDesktopTheme theme(base);
    EXPECT_EQ(theme.Color(name, themeVariant::light), (rgba{1, 2, 3, 4}));
    EXPECT_EQ(theme.Color(name, themeVariant::dark), (rgba{5, 6, 7, 8}));
    EXPECT_EQ(base.asked, (std::vector<std::string>{name, name}));
  }
}

TEST(LauncherDesktopTheme, SizesOwnPaddingAndRadiusOnly) {
  struct Case {
    const char* name;
    float want;
    bool fromBase;
  } cases[] = {
      {"padding", 6, false},       {"buttonRadius", 7, false}, {"text", 99.5F, true},
      {"iconInline", 99.5F, true}, {"Padding", 99.5F, true},   {"radius", 99.5F, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingTheme base;
    launcherDesktopTheme theme(base);
    EXPECT_EQ(theme.Size(c.name), c.want);
    EXPECT_EQ(base.asked.size() == 1, c.fromBase);
  }
}

TEST(LauncherDesktopTheme, FontsAndIconsAreTheBases) {
  recordingTheme base;
  launcherDesktopTheme theme(base);
  const QFont f = theme.Font("bold");
  EXPECT_EQ(f.family(), QStringLiteral("Base Family"));
  EXPECT_EQ(f.pixelSize(), 19);
  EXPECT_TRUE(theme.Icon("primary").isNull());
  EXPECT_EQ(base.asked, (std::vector<std::string>{"bold", "primary"}));
}

TEST(Blend, DrawsTheUpperColourOverTheLower) {
  struct Case {
    const char* what;
    rgba under, over, want;
  } cases[] = {
      {"opaque over anything", {20, 27, 39, 238}, {224, 181, 91, 255}, {224, 181, 91, 255}},
      {"transparent over", {20, 27, 39, 238}, {178, 131, 48, 0}, {20, 27, 39, 238}},
      {"over transparent", {0, 0, 0, 0}, {178, 131, 48, 70}, {178, 131, 48, 70}},
      // 70/255 of the hover gold over the mostly opaque button blue-black
      {"hover over button", {20, 27, 39, 238}, {178, 131, 48, 70}, {66, 57, 42, 243}},
      {"pressed over primary", {206, 154, 57, 255}, {176, 126, 39, 130}, {191, 140, 48, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(blend(c.under, c.over), c.want);
  }
}

}  // namespace
}  // namespace vy::app
