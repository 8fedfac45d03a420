/*
 * Moves listed files out of the game folder into one time-stamped folder below the same root.
 * Quarantine first makes the checks that refuse the whole job, then takes the paths in order,
 * opening the source folder, creating the target folder and renaming between the two descriptors.
 * A link on the source side is noted and passed over; any other failure ends the loop. Both kinds
 * of error leave through done.
 */
#include "launcher/core/safety/quarantine.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/store/paths.h"

namespace vy::core {

std::string quarantineStamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0: December 2023 is held as 123 and 11 and printed as
  // "202312".
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

QuarantineResult Quarantine(const std::string& root, std::string_view product, std::string_view channel,
                            const std::vector<std::string>& paths, Environment& env) {
  // This return and the next leave Folder empty, which tells the caller that no move was started.
  if (auto s = requireInstall(root, product, channel); !s) return {{}, s.error()};
  if (paths.size() > kMaxQuarantined) {
    return {
        {},
        wrap(ErrTooManyForeign, fmt::format("{} executables (at most {} are moved)", paths.size(), kMaxQuarantined))};
  }
  // Taken once before the loop, so the files of one run share a folder even when the clock moves
  // on.
  const std::string stampRel = fmt::format("{}/{}", kQuarantineName, quarantineStamp(env.now()));
  const std::string folder = joinInstall(root, stampRel);
  // Both ends are reached without following links below the root and the move is made
  // between the two descriptors: a file behind a link is not the game's to move, and a
  // linked quarantine folder must not carry files out of the game folder.
  std::vector<Error> skipped;
  // The error that ended the run goes behind the skipped ones, so the joined text follows the
  // order of the paths.
  const auto done = [&](std::optional<Error> last) -> QuarantineResult {
    if (last) skipped.push_back(std::move(*last));
    if (skipped.size() == 1) return {folder, skipped.front()};  // unchanged, errno and all
    return {folder, join(std::move(skipped))};
  };
  for (const std::string& path : paths) {
    if (!isCleanRel(path)) return done(errorf("refusing to move {}", quote(path)));
    const std::string rel = cleanRel(path);
    // "Mods/Hack.DLL" splits into "Mods" and "Hack.DLL"; "x.asi" has an empty sub, which stands
    // for the root itself.
    const std::size_t slash = rel.rfind('/');
    const std::string sub = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string source = joinInstall(root, rel);

    const auto aside = [&](const Error& e) { return prefixed(fmt::format("move {} aside", path), e); };
    Result<FolderFd> from = openBeneath(root, sub);
    // Decided before the target folder is made, so a skipped path leaves no empty folder in the
    // quarantine.
    if (!from && isLinkRefusal(from.error())) {
      skipped.push_back(aside(from.error()));
      continue;
    }
    Result<FolderFd> to = makeBeneath(root, sub.empty() ? stampRel : stampRel + "/" + sub, 0755);
    if (!to) return done(to.error());
    // Reported after the target's error, which therefore wins when both ends fail.
    if (!from) return done(aside(from.error()));
    faultPoint(FileOp::Rename, source);
    // renameat does not follow the last element: a name that is itself a link is moved as a link.
    if (::renameat(from->get(), name.c_str(), to->get(), name.c_str()) != 0) {
      return done(aside(lastSysError("rename", source)));
    }
  }
  return done(std::nullopt);
}

}  // namespace vy::core
