#include "tools/release-sign/options.h"

#include <algorithm>

namespace vy::sign {
namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view a) {
  return std::find(names.begin(), names.end(), a) != names.end();
}

}  // namespace

const std::string* Options::one(std::string_view name) const {
  const auto it = values.find(name);
  return it == values.end() || it->second.empty() ? nullptr : &it->second.back();
}

std::vector<std::string> Options::all(std::string_view name) const {
  const auto it = values.find(name);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

Options readOptions(std::span<const std::string> args, const OptionNames& names) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (listed(names.flags, a)) {
      o.values[a];
      continue;
    }
    const bool single = listed(names.single, a), repeatable = listed(names.repeatable, a);
    if (single || repeatable) {
      if (i + 1 >= args.size()) {
        o.problem = a + " needs a value";
        return o;
      }
      auto& list = o.values[a];
      if (single && !list.empty()) {
        o.problem = a + " given twice";
        return o;
      }
      list.push_back(args[++i]);
    } else if (a.size() > 1 && a.front() == '-') {
      o.problem = "unknown option " + a;
      return o;
    } else {
      o.operands.push_back(a);
    }
  }
  return o;
}

std::optional<int> helpOrUsage(const Options& options, std::string_view help, std::ostream& out, std::ostream& err) {
  if (options.help) {
    out << help;
    return 0;
  }
  if (!options.problem.empty()) {
    err << "vy-release-sign: " << options.problem << '\n' << help;
    return 2;
  }
  return std::nullopt;
}

}  // namespace vy::sign
