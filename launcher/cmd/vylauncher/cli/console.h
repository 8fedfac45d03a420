// The console's two output streams. Lines come from the calling thread and from the engine's
// planning workers at once: each write goes out whole under one lock, and a line never lands
// inside the progress bar that is being redrawn in place. Thread-safe.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace vy::app {

class consoleOutput {
 public:
  // The width of the terminal that standard output is, asked at each redraw; nullopt when it
  // is no terminal.
  using Columns = std::function<std::optional<int>()>;

  // columns: the terminal behind out, if it is one, unless given.
  consoleOutput(std::FILE* out, std::FILE* err, Columns columns = {});

  // Whole lines for standard output; an unfinished bar line is ended first.
  void out(std::string_view text);
  // A redraw of the bar (it starts with a carriage return); ended says that it also ends the
  // bar's line.
  void bar(std::string_view text, bool ended);
  // Text for standard error. It leaves the bar alone: every error text that can follow a bar
  // begins with a line feed of its own.
  void err(std::string_view text);
  // Standard output's terminal width now; nullopt when it is a file or a pipe.
  [[nodiscard]] std::optional<int> columns() const;

 private:
  void write(std::FILE* stream, std::string_view text);

  std::mutex mu_;
  std::FILE* out_;
  std::FILE* err_;
  Columns columns_;
  bool barOpen_ = false;
};

}  // namespace vy::app
