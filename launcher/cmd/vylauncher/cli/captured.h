// A FILE* whose bytes a test reads back: what the console wrote, exactly. Test-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vy::app::clitest {

class Captured {
 public:
  Captured() : file_(::open_memstream(&buf_, &len_)) {
    if (file_ == nullptr) throw std::runtime_error("open_memstream failed");
  }
  ~Captured() {
    std::fclose(file_);
    std::free(buf_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* file_;
};

}  // namespace vy::app::clitest
