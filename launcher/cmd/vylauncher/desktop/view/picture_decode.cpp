#include "launcher/cmd/vylauncher/desktop/view/picture_decode.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <array>
#include <string_view>

namespace vy::app {
namespace {

struct signature {
  std::string_view magic;
  const char* format;
};

constexpr std::array<signature, 6> kSignatures{{
    {std::string_view("\x89PNG\r\n\x1a\n", 8), "png"},
    {std::string_view("\xff\xd8\xff", 3), "jpeg"},
    {std::string_view("BM", 2), "bmp"},
    {std::string_view("II*\0", 4), "tiff"},
    {std::string_view("MM\0*", 4), "tiff"},
    {std::string_view("\0\0\1\0", 4), "ico"},
}};

}  // namespace

const char* pictureFormat(const std::vector<std::uint8_t>& bytes) {
  for (const auto& s : kSignatures) {
    if (bytes.size() >= s.magic.size() &&
        std::equal(s.magic.begin(), s.magic.end(), bytes.begin(),
                   [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; }))
      return s.format;
  }
  return nullptr;
}

std::optional<QImage> decodePicture(const std::vector<std::uint8_t>& bytes) {
  const char* format = pictureFormat(bytes);
  if (format == nullptr) return std::nullopt;
  QByteArray data =
      QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setDecideFormatFromContent(false);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

}  // namespace vy::app
