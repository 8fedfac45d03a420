// The actions of the window: the update and its retries, the launcher content, the buttons.
#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "launcher/cmd/vylauncher/desktop/desktop_launcher.h"
#include "launcher/cmd/vylauncher/desktop/desktop_progress.h"
#include "launcher/cmd/vylauncher/desktop/failure_detail.h"
#include "launcher/cmd/vylauncher/desktop/update_detail.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/net/url.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/unicode_text.h"

namespace vy::app {
namespace {

constexpr const char* kPlaceholderLabel = "REALM STATUS";
constexpr const char* kUpdateFailed = "The update could not be completed";

// The detail line holds one line of text.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

void desktopLauncher::startUpdate(core::CacheUse use) {
  const bool repair = use == core::CacheUse::Remeasure;
  bool started = false;
  // The test and the set in one change: two taps can never start two workers.
  change([&](desktopState& s) {
    if (s.busy || s.launching) return;
    s.busy = true;
    s.ready = false;
    s.failed = false;
    s.offline = false;
    s.repairing = repair;
    s.status = repair ? "Repairing the realm files" : "Checking the realm files";
    setDetail(s, repair ? "Measuring every game file from disk\u2026" : "Contacting the Brimwal realm\u2026");
    s.note.reset();
    s.saving = {};
    s.percent = 0;
    s.received = false;
    s.marquee = true;
    started = true;
  });
  if (!started) return;
  std::lock_guard lock(threadsMu_);
  // The previous worker has already given up busy, so joining it here is short.
  worker_ = background([this, use] { runUpdate(use); });
}

void desktopLauncher::runUpdate(core::CacheUse use) {
  desktopProgress progress(*this);
  const core::Result<core::EngineResult> result = engine_.Update(stop_.get_token(), &progress, use);
  if (result && result->SelfUpdated) {
    const core::Status restarted = hooks_.Restart();
    if (restarted) {
      exitProcess();
      return;  // only a test's exit hook comes back
    }
    // The new launcher is in place but the game files are not updated yet: only a start of
    // the new launcher finishes the job.
    std::string detail =
        fmt::format("The launcher was updated but could not restart itself; start the launcher again: {}",
                    restarted.error().text());
    failUpdate({oneLine(detail), detail});
    return;
  }
  finishUpdate(result, use == core::CacheUse::Remeasure ? updateKind::Repair : updateKind::Update);
}

void desktopLauncher::finishUpdate(const core::Result<core::EngineResult>& result, updateKind kind) {
  if (!result) {
    if (offerOffline(result.error())) return;
    failUpdate(updateFailureDetail(result.error()), core::is(result.error(), core::ErrUnreachable));
    return;
  }
  auto release = std::make_shared<const core::Release>(result->Release);
  std::string detail = updateDetail(*result, engine_.InstallRoot(), kind);
  const bool hasNotes = !core::trimSpace(release->Notes).empty();
  std::string footer = releaseNotesFooter(release->Version);
  change([&](desktopState& s) {
    s.busy = false;
    s.marquee = false;
    s.ready = true;
    s.unreachable = false;
    s.release = release;
    s.status = "The realm is ready";
    s.percent = 100;
    setDetail(s, std::move(detail));
    // Only over the placeholder: launcher content that arrived first keeps the card.
    if (hasNotes && s.newsLabel == kPlaceholderLabel) {
      s.newsLabel = "RELEASE NOTES";
      s.newsTitle = "CLIENT UPDATE";
      s.newsBody = release->Notes;
      s.newsFooter = std::move(footer);
    }
  });
}

void desktopLauncher::failUpdate(detailText detail, bool unreachable) {
  change([&](desktopState& s) {
    s.busy = false;
    s.marquee = false;
    s.failed = true;
    s.unreachable = unreachable;
    s.status = kUpdateFailed;
    setDetail(s, std::move(detail.line), std::move(detail.more));
  });
}

void desktopLauncher::loadContent() {
  core::Result<core::ContentResult> content = engine_.LoadLauncherContent();
  if (!content) return;  // the configured links and the card stay
  const core::LauncherContent& m = content->Manifest;
  change([&](desktopState& s) {
    // Signed content decides the links, an empty one included.
    s.websiteURL = m.WebsiteURL;
    s.community = m.CommunityURL;
    s.rankings = m.RankingsURL;
    if (m.News.empty()) return;
    const core::ContentNews& first = m.News.front();
    s.newsLabel = core::trimSpace(first.Label).empty() ? std::string("REALM NEWS") : first.Label;
    s.newsTitle = first.Title;
    s.newsBody = first.Body;
    s.newsFooter = "LATEST REALM NEWS";
  });
  // A picture that does not decode leaves the built-in one.
  if (!content->Hero.empty()) (void)ui_.showHero(content->Hero);
}

void desktopLauncher::onPrimary() {
  bool failed = false;
  std::shared_ptr<const core::Release> release;
  core::LaunchChecks checks = core::LaunchChecks::Program;
  // The test and the set in one change, as for the update: two taps never start two launches.
  change([&](desktopState& s) {
    if (s.busy || s.launching) return;
    failed = s.failed;
    if (failed || !s.ready || !s.release) return;
    s.launching = true;
    release = s.release;
    // Offline no update repaired the folder first.
    if (s.offline) checks = core::LaunchChecks::EveryProgram;
  });
  if (failed) {
    startUpdate();
    return;
  }
  if (!release) return;
  std::lock_guard lock(threadsMu_);
  // The launch may wait for another launcher that holds the folder, for as long as that one
  // takes: off the GUI thread, so that the window still draws and closes meanwhile. The last
  // worker has ended its update, so joining it here is short.
  worker_ = background([this, release = std::move(release), checks] { runLaunch(*release, checks); });
}

void desktopLauncher::runLaunch(const core::Release& release, core::LaunchChecks checks) {
  desktopProgress progress(*this);
  const core::Status launched = engine_.Launch(release, stop_.get_token(), &progress, checks);
  if (!launched) {
    // Closing the window ended the wait; the run is ending, there is nothing to show.
    if (core::is(launched.error(), core::ErrCancelled)) return;
    std::string detail = launched.error().text();
    change([&](desktopState& s) {
      s.launching = false;
      s.ready = false;
      s.failed = true;
      s.status = "The game could not be started";
      setDetail(s, std::move(detail));
    });
    return;
  }
  close();
  // The event loop ends on its own thread; once it has returned it runs nothing posted.
  desktopUi& ui = ui_;
  ui_.runOnUiThread([&ui] { ui.quit(); });
}

void desktopLauncher::openLink(std::string_view name) {
  std::string target;
  {
    std::lock_guard lock(state_.mu);
    if (name == "Website") {
      target = state_.websiteURL;
    } else if (name == "Community") {
      target = state_.community;
    } else if (name == "Rankings") {
      target = state_.rankings;
    }
  }
  std::string detail;
  if (target.empty()) {
    detail = fmt::format("{} link is not available right now.", name);
  } else if (const core::Result<core::URLParts> url = core::parseURL(target);
             url && url->Scheme == "https" && !url->Host.empty()) {
    if (ui_.openUrl(target)) return;
    detail = fmt::format("Could not open the {} link.", core::lowerCase(name));
  } else {
    detail = fmt::format("{} link is not configured correctly.", name);
  }
  showLinkNote(std::move(detail));
}

void desktopLauncher::showLinkNote(std::string text) {
  const auto until = hooks_.Now() + kLinkNoteFor;
  change([&](desktopState& s) {
    // A note over a note covers what the first one covered.
    if (!s.note || s.detail != s.note->text) s.note = linkNote{{}, s.detail, s.detailMore, {}};
    s.note->text = text;
    s.note->until = until;
    setDetail(s, std::move(text));
  });
}

void desktopLauncher::endLinkNote() {
  const auto now = hooks_.Now();
  {
    std::lock_guard lock(state_.mu);
    if (!state_.note || now < state_.note->until) return;
    const bool shown = state_.detail == state_.note->text;
    // Whatever replaced the note since (a progress line, an outcome) stays.
    if (shown) setDetail(state_, state_.note->covered, state_.note->coveredMore);
    state_.note.reset();
    if (!shown) return;
  }
  signal();
}

}  // namespace vy::app
