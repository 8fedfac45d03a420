#include "launcher/cmd/vylauncher/desktop/view/picture_decode.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <cstring>

#include "launcher/cmd/vylauncher/desktop/view/qt_test_app.h"

namespace vy::app {

namespace {

std::vector<std::uint8_t> bytesOf(const char* s, std::size_t n) { return {s, s + n}; }

// One white pixel.
const char kGif[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00"
    "\x01\x00\x01\x00\x00\x02\x02D\x01\x00;";

TEST(PictureFormat, IsToldByTheLeadingBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* want;
  } cases[] = {
      {bytesOf("\x89PNG\r\n\x1a\n rest", 13), "png"},
      {bytesOf("\xff\xd8\xff\xe0", 4), "jpeg"},
      {bytesOf("BM\x36\0", 4), "bmp"},
      {bytesOf("II*\0\x08", 5), "tiff"},
      {bytesOf("MM\0*\0", 5), "tiff"},
      {bytesOf("\0\0\1\0\1\0", 6), "ico"},
      {bytesOf("GIF89a", 6), nullptr},
      {bytesOf("RIFF\0\0\0\0WEBP", 12), nullptr},
      {bytesOf("\x89PNG\r\n\x1a", 7), nullptr},  // one byte short of the PNG signature
      {bytesOf("\0\0\2\0", 4), nullptr},         // a cursor file, not an icon
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes.begin(), c.bytes.end()));
    const char* got = pictureFormat(c.bytes);
    if (c.want == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, c.want);
  }
}

TEST(DecodePicture, DecodesEachFormatItRecognises) {
  const QImage want = testQuarters(64, 40);
  for (const char* format : {"PNG", "JPEG", "BMP", "TIFF", "ICO"}) {
    SCOPED_TRACE(format);
    std::optional<QImage> got = decodePicture(encodePicture(want, format));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), want.size());
    for (QPoint p : {QPoint(8, 8), QPoint(56, 8), QPoint(8, 32), QPoint(56, 32)}) {
      const QColor g = got->pixelColor(p), w = want.pixelColor(p);
      // JPEG is lossy; the quarters stay far apart even so.
      EXPECT_NEAR(g.red(), w.red(), 12);
      EXPECT_NEAR(g.green(), w.green(), 12);
      EXPECT_NEAR(g.blue(), w.blue(), 12);
    }
  }
}

TEST(DecodePicture, RefusesWhatItCannotReadOrDoesNotRecognise) {
  const QImage img = testQuarters(16, 16);
  std::vector<std::uint8_t> cutPng = encodePicture(img, "PNG");
  cutPng.resize(30);
  std::vector<std::uint8_t> pngAsJpeg = encodePicture(img, "PNG");
  std::memcpy(pngAsJpeg.data(), "\xff\xd8\xff", 3);  // a JPEG start on PNG data
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"a PNG cut after its header", cutPng},
      {"PNG bytes under a JPEG start", pngAsJpeg},
      {"a GIF, which Qt can read", bytesOf(kGif, sizeof kGif - 1)},
      {"text", bytesOf("<html>not a picture</html>", 26)},
      {"nothing", {}},
  };
  ASSERT_FALSE(QImage::fromData(reinterpret_cast<const uchar*>(kGif), sizeof kGif - 1).isNull());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decodePicture(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace vy::app
