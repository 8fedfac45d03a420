// The command lines of vy-release-sign's commands: options that take one value (a single one
// at most once, a repeatable one collected in order), flags that take none, and operands.
// Stateless; thread-safe.
#pragma once

#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vy::sign {

struct OptionNames {
  std::vector<std::string_view> single{}, repeatable{}, flags{};
};

struct Options {
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // a flag given has an empty list
  std::vector<std::string> operands;
  // Why the line cannot be taken: "unknown option X", "X needs a value", "X given twice".
  std::string problem;
  // --help or -h came before any problem; reading stopped there.
  bool help = false;

  // The value of a single option, or none when it was not given.
  [[nodiscard]] const std::string* one(std::string_view name) const;
  // Every value of a repeatable option, in order.
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
  // Whether a flag (or an option) was given.
  [[nodiscard]] bool has(std::string_view name) const { return values.find(name) != values.end(); }
};

// args are those after the command word. Anything else that starts with "-" (but "-" alone)
// is an unknown option.
[[nodiscard]] Options readOptions(std::span<const std::string> args, const OptionNames& names);

// What a command does first with what it read: for --help the help on out (status 0), for a
// problem the problem and the help on err (status 2); none when the command goes on.
[[nodiscard]] std::optional<int> helpOrUsage(const Options& options, std::string_view help, std::ostream& out,
                                             std::ostream& err);

// A whole decimal number, all of text and nothing else; none when it is not one or does not fit.
template <class Int>
[[nodiscard]] std::optional<Int> wholeNumber(std::string_view text) {
  Int v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace vy::sign
