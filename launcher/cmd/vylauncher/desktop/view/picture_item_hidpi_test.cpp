// The hero on a screen of two device pixels a unit (QT_SCALE_FACTOR=2 in this test's environment,
// as on every Retina screen): the picture is scaled to device pixels, not drawn at units and
// enlarged.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include "launcher/cmd/vylauncher/desktop/view/desktop_window.h"
#include "launcher/cmd/vylauncher/desktop/view/qt_test_app.h"

namespace vy::app {
namespace {

const auto* const kApp = ::testing::AddGlobalTestEnvironment(new qtTestApp);

// Columns of one device pixel, alternately dark and light: detail that only device pixels hold.
QImage stripes(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixelColor(x, y, x % 2 == 0 ? QColor(20, 20, 20) : QColor(230, 230, 230));
  return img;
}

TEST(HeroAtTwoDevicePixelsAUnit, KeepsTheDetailOfEachDevicePixel) {
  desktopWindow window("Brimwal", "macos-arm64", {});
  window.show();
  QCoreApplication::processEvents();
  ASSERT_EQ(window.devicePixelRatioF(), 2.0) << "the test needs QT_SCALE_FACTOR=2";
  struct Case {
    const char* what;
    QImage picture;
    int percentDiffering;  // at least; a picture doubled from units has none
  } cases[] = {
      // Covers the window's 2080 x 1280 device pixels exactly: every column stays.
      {"as large as the window in device pixels", stripes(2080, 1280), 90},
      // Scaled down a little, the stripes beat, but most neighbours still differ; a scale to units
      // averages every pair.
      {"a little larger", stripes(2200, 1354), 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.view().hero->setImage(c.picture);
    QCoreApplication::processEvents();
    const QImage img = window.grab().toImage();
    ASSERT_EQ(img.size(), QSize(2080, 1280));
    // The hero alone, right of the shade and above the bottom bar.
    int differing = 0, pairs = 0;
    for (int y = 100; y < 900; y += 50)
      for (int x = 1100; x < 2070; x += 2, ++pairs)
        if (std::abs(img.pixelColor(x, y).red() - img.pixelColor(x + 1, y).red()) > 60) ++differing;
    EXPECT_GT(differing * 100, pairs * c.percentDiffering)
        << differing << " of " << pairs << " neighbouring device pixels differ";
  }
}

TEST(HeroAtTwoDevicePixelsAUnit, StillCoversTheWindowAndCropsEvenly) {
  desktopWindow window("Brimwal", "macos-arm64", {});
  window.show();
  // Quarters of distinct colours: a picture scaled or placed wrongly shows them in other places.
  window.view().hero->setImage(testQuarters(160, 100));
  QCoreApplication::processEvents();
  const QImage img = window.grab().toImage();
  ASSERT_EQ(img.size(), QSize(2080, 1280));
  struct Probe {
    QPoint at;
    QColor want;
  } probes[] = {
      {{1200, 40}, QColor(30, 30, 200)},    // the upper right quarter
      {{2070, 4}, QColor(30, 30, 200)},     // its corner, after the crop of 5 units above
      {{2070, 660}, QColor(220, 220, 40)},  // the lower right quarter
      {{1090, 1275}, QColor(8, 12, 19)},    // the bottom bar over it
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(testing::Message() << p.at.x() << "," << p.at.y());
    const QColor got = img.pixelColor(p.at);
    EXPECT_NEAR(got.red(), p.want.red(), 14);
    EXPECT_NEAR(got.green(), p.want.green(), 14);
    EXPECT_NEAR(got.blue(), p.want.blue(), 14);
  }
}

}  // namespace
}  // namespace vy::app
