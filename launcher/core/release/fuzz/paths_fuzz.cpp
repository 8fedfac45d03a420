// libFuzzer target: the path rules for paths named by signed documents. Cleaning is
// idempotent and leaves no "." or empty element and ".." only in front; a path that
// isCleanRel passes stays clean once cleaned and never leaves the folder it is joined to;
// slashEqual is an equivalence that ignores slash direction and agrees with foldCase.
// Input: up to three texts, one a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/core/release/fuzz/release_invariants.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/paths.h"
#include "tests/support/fuzz_check.h"

using vy::test::fuzzCheck;

namespace {

std::string swapped(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) c = c == from ? to : c;
  return out;
}

// Cleaned text: elements neither empty nor ".", and ".." only before every real element.
void checkCleanForm(const std::string& clean) {
  if (clean == "." || clean == "/") return;
  fuzzCheck(!clean.empty() && !clean.ends_with("/"), "a cleaned path is empty or ends in a slash");
  std::string_view rest = clean;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  bool real = false;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    fuzzCheck(!element.empty() && element != ".", "a cleaned path keeps an empty or \".\" element");
    if (element == "..") {
      fuzzCheck(!real && !clean.starts_with("/"), "a cleaned path keeps \"..\" after a real element or the root");
    } else {
      real = true;
    }
    if (slash == std::string_view::npos) return;
    rest.remove_prefix(slash + 1);
  }
}

void checkOne(std::string_view p) {
  namespace core = vy::core;
  const std::string clean = core::cleanRel(p);
  fuzzCheck(core::cleanRel(clean) == clean, "cleanRel of a cleaned path changed it");
  fuzzCheck(core::cleanPath(clean) == clean, "cleanPath of a cleaned path changed it");
  fuzzCheck(clean.find('\\') == std::string::npos, "a cleaned path keeps a backslash");
  checkCleanForm(clean);
  const std::string raw = core::cleanPath(p);
  fuzzCheck(core::cleanPath(raw) == raw, "cleanPath is not idempotent");
  checkCleanForm(raw);

  const bool ok = core::isCleanRel(p);
  fuzzCheck(core::isCleanRel(swapped(p, '/', '\\')) == ok && core::isCleanRel(swapped(p, '\\', '/')) == ok,
            "isCleanRel depends on the slash direction");
  if (!ok) return;
  fuzzCheck(core::isCleanRel(clean), "a clean path is no longer clean once cleaned");
  fuzzCheck(p.find('\0') == std::string_view::npos, "a clean path holds a NUL");
  for (const std::string_view root : {"/srv/game", "game", "/srv/game/.vylauncher/quarantine"}) {
    fuzzCheck(vy::test::fuzzBelow(root, core::joinInstall(root, p)), "a clean path escapes the folder it is joined to");
    fuzzCheck(vy::test::fuzzBelow(root, core::filePath(root, p)), "a clean release file lives outside the install");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vy::core;
  const auto texts = vy::test::fuzzLines(vy::test::fuzzText(data, size), 3);
  const std::string_view a = texts[0], b = texts[1], c = texts[2];
  for (const std::string_view p : texts) checkOne(p);

  fuzzCheck(core::slashEqual(a, a), "slashEqual is not reflexive");
  fuzzCheck(core::slashEqual(a, swapped(a, '/', '\\')) && core::slashEqual(swapped(a, '\\', '/'), a),
            "slashEqual minds the slash direction");
  const bool ab = core::slashEqual(a, b);
  fuzzCheck(core::slashEqual(b, a) == ab, "slashEqual is not symmetric");
  if (ab && core::slashEqual(b, c)) fuzzCheck(core::slashEqual(a, c), "slashEqual is not transitive");
  fuzzCheck(ab == (core::foldCase(swapped(a, '\\', '/')) == core::foldCase(swapped(b, '\\', '/'))),
            "slashEqual and foldCase disagree");
  return 0;
}
