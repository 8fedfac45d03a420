// Test-only: the one Qt application of a view test program, made before its first test and
// ended after its last (Qt needs exactly one, alive while any widget is). Offscreen rendering
// comes from QT_QPA_PLATFORM in the test's environment.
#pragma once

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <memory>
#include <ostream>
#include <vector>

#include "launcher/cmd/vylauncher/desktop/view/desktop_application.h"

namespace vy::app {

class qtTestApp final : public ::testing::Environment {
 public:
  void SetUp() override { app_ = std::make_unique<desktopApplication>(argc_, argv_); }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "view_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<desktopApplication> app_;
};

// True when some pixel of image inside box has exactly colour.
inline bool holdsColour(const QImage& image, QRect box, QColor colour) {
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x)
      if (image.pixelColor(x, y).rgb() == colour.rgb()) return true;
  return false;
}

// A picture with a distinct colour in each quarter, so a decode that loses or flips rows shows.
inline QImage testQuarters(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.setPixelColor(x, y,
                        x < w / 2 ? (y < h / 2 ? QColor(200, 30, 30) : QColor(30, 200, 30))
                                  : (y < h / 2 ? QColor(30, 30, 200) : QColor(220, 220, 40)));
  return img;
}

inline std::vector<std::uint8_t> encodePicture(const QImage& img, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(img.save(&buffer, format)) << format;
  return {bytes.begin(), bytes.end()};
}

}  // namespace vy::app

inline void PrintTo(const QColor& c, std::ostream* os) {
  *os << "rgba(" << c.red() << ", " << c.green() << ", " << c.blue() << ", " << c.alpha() << ")";
}
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << "x" << s.height(); }
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}
