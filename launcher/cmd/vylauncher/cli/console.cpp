#include "launcher/cmd/vylauncher/cli/console.h"

#include <utility>

#include "launcher/core/platform/terminal.h"

namespace vy::app {

consoleOutput::consoleOutput(std::FILE* out, std::FILE* err, Columns columns)
    : out_(out), err_(err), columns_(std::move(columns)) {
  if (!columns_) columns_ = [out] { return core::terminalColumns(::fileno(out)); };
}

std::optional<int> consoleOutput::columns() const { return columns_(); }

void consoleOutput::out(std::string_view text) {
  std::lock_guard lock(mu_);
  if (barOpen_) {
    write(out_, "\n");
    barOpen_ = false;
  }
  write(out_, text);
}

void consoleOutput::bar(std::string_view text, bool ended) {
  std::lock_guard lock(mu_);
  write(out_, text);
  if (ended) write(out_, "\n");
  barOpen_ = !ended;
}

void consoleOutput::err(std::string_view text) {
  std::lock_guard lock(mu_);
  write(err_, text);
}

// Flushed at once: the bar has no line feed that would push it out of a line-buffered stream,
// and the order of output and error must survive on a shared terminal.
void consoleOutput::write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace vy::app
