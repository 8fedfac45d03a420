// Streaming SHA-256 of files and descriptors, and the digest comparison. No shared state;
// callable from any thread (each thread keeps its own read buffer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"

namespace vy::core {

// SHA-256 fed in pieces (OpenSSL EVP, so the CPU's SHA instructions are used).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const std::uint8_t> piece);
  // The digest as 64 lower-case hexadecimal digits; call once, after the last update.
  [[nodiscard]] std::string finishHex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// SHA-256 of the whole file at path, 64 lower-case hexadecimal digits. Links are followed;
// anything but a regular file (a FIFO or device, say) fails with EINVAL without being read.
[[nodiscard]] Result<std::string> HashFile(const std::string& path);
// The same, but nothing when path leads to something other than a regular file, as checked
// on the open handle: measuring counts that as a changed file.
[[nodiscard]] Result<std::optional<std::string>> hashRegularFile(const std::string& path);
// SHA-256 of what can be read from fd from its current position to its end. The descriptor
// stays open; name is used in error texts.
[[nodiscard]] Result<std::string> hashDescriptor(int fd, std::string_view name);

// Byte-exact comparison of two digest texts that visits every byte even after a difference.
[[nodiscard]] bool hashesEqual(std::string_view a, std::string_view b);

}  // namespace vy::core
