#include "launcher/cmd/vylauncher/desktop/failure_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "launcher/cmd/vylauncher/error_text.h"
#include "launcher/cmd/vylauncher/offline_play.h"
#include "launcher/core/errors/kinds.h"

namespace vy::app {
namespace {

constexpr std::string_view kGeneric = "Error: ";

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

std::string failureSentence(const core::Error& err) {
  if (core::is(err, core::ErrUnreachable)) {
    return "The Brimwal realm could not be reached; check your internet connection, then press TRY AGAIN";
  }
  // The errors with a user text of their own are told in words already.
  if (!reportErrText(err).starts_with(kGeneric)) return {};
  // What a player can mend on their own computer.
  switch (err.sysErrno()) {
    case ENOSPC:
    case EDQUOT:
      return "The disk that holds the game folder is full; free some space, then press TRY AGAIN";
    case EACCES:
    case EPERM:
    case EROFS:
      return "The launcher may not change a file in the game folder; check the folder's permissions, then press TRY "
             "AGAIN";
    default:
      return "The update stopped on an error; press TRY AGAIN";
  }
}

detailText ledBy(std::string_view sentence, const core::Error& err) {
  const std::string user = reportErrText(err);
  detailText d;
  d.line = sentence.empty() ? oneLine(user) : fmt::format("{}  \u2022  {}", sentence, oneLine(user));
  // The user text may already end in the error's own text ("Error: ..."); else it follows.
  const std::string technical = user.starts_with(kGeneric) ? user : fmt::format("{}\n{}{}", user, kGeneric, err.text());
  d.more = sentence.empty() ? technical : fmt::format("{}.\n{}", sentence, technical);
  return d;
}

detailText updateFailureDetail(const core::Error& err) { return ledBy(failureSentence(err), err); }

detailText offlineDetail(const core::Release& installed, const core::Error& err) {
  // The way back to the update comes first: the detail line is cut at its end.
  return ledBy(
      fmt::format("The installed {} can be played offline; press F5 to try again", installedVersionName(installed)),
      err);
}

}  // namespace vy::app
