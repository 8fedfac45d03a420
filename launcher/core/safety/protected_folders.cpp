/*
 * Builds the lists of folders that must not serve as the game folder. The overloads that take no
 * environment read the real one and pass it on. ProtectedFolders puts the temporary and home
 * folders first, then appends protectedSystemFolders, which itself ends with what xdgUserDirs
 * parses out of user-dirs.dirs. The results are plain strings; whether the folders exist is not
 * checked.
 */
#include "launcher/core/safety/protected_folders.h"

#include <sstream>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/release/unicode_text.h"
#include "launcher/core/safety/path_parts.h"

namespace vy::core {
namespace {

// Lines this long end the reading of the user-dirs file; a larger file is not read at all.
constexpr std::size_t kMaxUserDirsLine = 64 * 1024;
constexpr std::int64_t kMaxUserDirsFile = 1 << 20;

// The search resumes behind the inserted text, so a home folder that itself contains "$HOME" is
// not expanded again and the loop ends. from must not be empty. With "/h" for "$HOME",
// "$HOME/a$HOME" becomes "/h/a/h".
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::vector<std::string> xdgUserDirs(std::string_view home) {
  return xdgUserDirs(home, realEnvironment().variable("XDG_CONFIG_HOME").value_or(""));
}

std::vector<std::string> xdgUserDirs(std::string_view home, std::string_view xdgConfigHome) {
  const std::string folder = xdgConfigHome.empty() ? joinFolder(home, ".config") : std::string(xdgConfigHome);
  // Followed when a link (dotfile managers link it), but never waited on when a FIFO.
  const auto text = readSmallFile(joinFolder(folder, "user-dirs.dirs"), kMaxUserDirsFile, FollowLinks::Yes);
  std::vector<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  std::string raw;
  while (std::getline(in, raw)) {
    // Folders from earlier lines are kept; the lines after this one are lost.
    if (raw.size() > kMaxUserDirsLine) break;
    const std::string_view line = trimSpace(raw);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !line.starts_with("XDG_")) continue;
    // Quotes go only from the outer ends. A blank between "=" and the opening quote stays in front
    // and makes the value fail the slash test below.
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string dir = replaceAll(std::string(value), "$HOME", home);
    // Tested after the replacement, because "$HOME/Desk" starts with a slash only then.
    if (!dir.empty() && dir.front() == '/') out.push_back(std::move(dir));
  }
  return out;
}

std::vector<std::string> protectedSystemFolders() { return protectedSystemFolders(currentFolderEnv()); }

std::vector<std::string> protectedSystemFolders(const FolderEnv& env) {
  std::vector<std::string> out{"/tmp",       "/var/tmp",       "/home",  "/root",   "/usr",  "/usr/bin",
                               "/usr/local", "/usr/local/bin", "/opt",   "/bin",    "/sbin", "/etc",
                               "/var",       "/Applications",  "/Users", "/Volumes"};
  // With an empty home the joins below would yield relative folders such as "Music".
  if (env.Home.empty()) return out;
  for (const char* sub :
       {"Music", "Pictures", "Videos", "Public", ".local", ".local/share", "Applications", "Library"}) {
    out.push_back(joinFolder(env.Home, sub));
  }
  for (std::string& dir : xdgUserDirs(env.Home, env.XdgConfigHome)) out.push_back(std::move(dir));
  return out;
}

std::vector<std::string> ProtectedFolders() { return ProtectedFolders(currentFolderEnv()); }

std::vector<std::string> ProtectedFolders(const FolderEnv& env) {
  // With an empty FolderEnv "/tmp" is listed twice: here and as the first system folder.
  std::vector<std::string> out{env.TmpDir.empty() ? std::string("/tmp") : env.TmpDir};
  if (!env.Home.empty()) {
    out.push_back(env.Home);
    for (const char* sub :
         {"Desktop", "Downloads", "Documents", "OneDrive", "OneDrive/Desktop", "OneDrive/Documents"}) {
      out.push_back(joinFolder(env.Home, sub));
    }
  }
  for (std::string& dir : protectedSystemFolders(env)) out.push_back(std::move(dir));
  return out;
}

}  // namespace vy::core
