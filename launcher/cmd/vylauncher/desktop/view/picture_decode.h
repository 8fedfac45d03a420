// Decodes picture bytes whose format is told by their leading bytes. Pure functions, any thread.
#pragma once

#include <QImage>
#include <cstdint>
#include <optional>
#include <vector>

namespace vy::app {

// "png", "jpeg", "bmp", "tiff" or "ico" from the leading bytes; nullptr for anything else.
const char* pictureFormat(const std::vector<std::uint8_t>& bytes);

// The decoded picture, or nothing when the format is not one of those or the bytes do not decode.
std::optional<QImage> decodePicture(const std::vector<std::uint8_t>& bytes);

}  // namespace vy::app
