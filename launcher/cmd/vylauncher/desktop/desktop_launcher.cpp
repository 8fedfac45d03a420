#include "launcher/cmd/vylauncher/desktop/desktop_launcher.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "launcher/cmd/vylauncher/desktop/desktop_text.h"
#include "launcher/cmd/vylauncher/desktop/frame_for.h"
#include "launcher/core/engine/restart_self.h"

namespace vy::app {

desktopLauncher::desktopLauncher(Config cfg, core::Engine& engine, desktopUi& ui, desktopHooks hooks)
    : cfg_(std::move(cfg)), engine_(engine), ui_(ui), hooks_(std::move(hooks)) {
  if (!hooks_.Restart) hooks_.Restart = [this] { return core::restartSelf({}, engine_.environment()); };
  if (!hooks_.Exit) {
    // Other threads still run (the event loop, a download): no static destructors, no joins.
    hooks_.Exit = [] {
      std::fflush(nullptr);
      std::_Exit(0);
    };
  }
  if (!hooks_.Tick) hooks_.Tick = steadyTicker();
  if (!hooks_.Now) hooks_.Now = [] { return std::chrono::steady_clock::now(); };
  std::lock_guard lock(state_.mu);
  state_.websiteURL = cfg_.WebsiteURL;
  state_.community = cfg_.DiscordURL;
  state_.rankings = cfg_.RankingsURL;
  state_.newsLabel = "REALM STATUS";
  state_.newsTitle = "BRIMWAL VY ONLINE";
  state_.newsBody = "Your client will be checked and prepared before entering the realm.";
  state_.newsFooter = upperCase(cfg_.Channel) + " CLIENT";
}

desktopLauncher::~desktopLauncher() { close(); }

void desktopLauncher::start() {
  {
    std::lock_guard lock(threadsMu_);
    render_ = std::jthread([this] { renderLoop(stop_.get_token()); });
    content_ = background([this] { loadContent(); });
  }
  // Before the render loop's first tick, so that the first frame already shows the update.
  startUpdate();
}

void desktopLauncher::close() { stop_.request_stop(); }

bool desktopLauncher::shutdown(std::chrono::milliseconds grace) {
  close();
  std::unique_lock lock(tasksMu_);
  return tasksCv_.wait_for(lock, grace, [this] { return running_ == 0; });
}

void desktopLauncher::exitProcess() { hooks_.Exit(); }

std::jthread desktopLauncher::background(std::function<void()> body) {
  {
    std::lock_guard lock(tasksMu_);
    ++running_;
  }
  return std::jthread([this, body = std::move(body)] {
    body();
    {
      std::lock_guard lock(tasksMu_);
      --running_;
    }
    tasksCv_.notify_all();
  });
}

void desktopLauncher::signal() { dirty_.store(true, std::memory_order_release); }

desktopSnapshot desktopLauncher::snapshot() const {
  std::lock_guard lock(state_.mu);
  return {state_.status,     state_.detail,    state_.percent,   state_.marquee,    state_.ready,
          state_.failed,     state_.busy,      state_.newsLabel, state_.newsTitle,  state_.newsBody,
          state_.newsFooter, state_.launching, state_.offline,   state_.detailMore, state_.unreachable};
}

void desktopLauncher::renderLoop(std::stop_token stop) {
  int offset = 0;
  bool pending = true;  // the first tick always renders
  while (hooks_.Tick(stop)) {
    endLinkNote();  // its change is rendered on this very tick
    if (dirty_.exchange(false, std::memory_order_acq_rel)) pending = true;
    desktopSnapshot s = snapshot();
    // Not reset when the marquee stops: the next one resumes where this one was.
    if (s.marquee) offset = (offset + kMarqueeStep) % kMarqueePeriod;
    if (!pending && !s.marquee) continue;
    ui_.runOnUiThread([this, offset, s = std::move(s)] { applySnapshot(offset, s); });
    pending = false;
  }
}

void desktopLauncher::applySnapshot(int offset, const desktopSnapshot& s) { ui_.applyFrame(frameFor(offset, s)); }

}  // namespace vy::app
