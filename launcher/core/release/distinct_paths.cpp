#include "launcher/core/release/distinct_paths.h"

#include <map>
#include <string>

#include "launcher/core/errors/quote.h"
#include "launcher/core/release/normal_form.h"
#include "launcher/core/release/paths.h"

namespace vy::core {

Status distinctPaths(const std::vector<File>& files) {
  // Composed forms first, so that a pair that differs only there is named for what it is.
  std::map<std::string, std::string> byForm, byFold, byLower, folders;
  for (const File& f : files) {
    const std::string clean = cleanRel(f.Path);
    const std::string composed = composedForm(clean);
    if (auto [it, fresh] = byForm.emplace(composed, f.Path); !fresh && cleanRel(it->second) != clean) {
      return fail(Error(quote(it->second) + " and " + quote(f.Path) +
                        " name one file where Unicode normal forms are not told apart"));
    }
    // Folding and lower-casing disagree on a few letters (final sigma): both are used by the
    // launcher, so both must keep the paths apart.
    for (auto* seen : {&byFold, &byLower}) {
      const std::string key = composedForm(seen == &byFold ? foldCase(composed) : lowerCase(composed));
      if (auto [it, fresh] = seen->emplace(key, f.Path); !fresh) {
        return fail(
            Error(quote(it->second) + " and " + quote(f.Path) + " name one file where letter case is not told apart"));
      }
    }
    const std::string key = nameKey(f.Path);
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      folders.emplace(key.substr(0, slash), f.Path);
    }
  }
  for (const auto& [key, path] : byFold) {
    if (auto it = folders.find(key); it != folders.end()) {
      return fail(Error(quote(path) + " is a file, but " + quote(it->second) + " needs it to be a folder"));
    }
  }
  return {};
}

}  // namespace vy::core
