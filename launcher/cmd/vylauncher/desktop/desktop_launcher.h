// The window's controller: the shared state, the render loop that carries it to the widgets,
// and the actions behind the buttons, all without the toolkit (it is reached through
// desktopUi). Thread-safe as each call says; the state is guarded by one mutex, held only for
// one mutation or one copy.
//
// How the window's run drives it:
//   desktopLauncher launcher(cfg, engine, ui);   // cfg with the install root chosen
//   ... build the view, set the window's close callback to launcher.close(), show it ...
//   launcher.start();                            // render loop, content loader, first update
//   ... run the event loop until it returns ...
//   if (!launcher.shutdown()) launcher.exitProcess();  // never returns then
//   return 0;                                    // the launcher's destructor joins its tasks
// A close stops the update's downloads in flight at once, but a task may still be slow to end
// (a file being flushed to a slow disk): shutdown() gives the tasks a short grace and, when one is
// still running, the process ends without waiting for it (a half-written temporary file is
// cleaned up by the next update). Renders posted to the GUI thread refer to
// the launcher: the ui must not run them once the launcher is gone (after the event loop has
// returned it runs none).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "launcher/cmd/vylauncher/config.h"
#include "launcher/cmd/vylauncher/desktop/desktop_state.h"
#include "launcher/cmd/vylauncher/desktop/desktop_ticker.h"
#include "launcher/cmd/vylauncher/desktop/desktop_ui.h"
#include "launcher/cmd/vylauncher/desktop/failure_detail.h"
#include "launcher/cmd/vylauncher/desktop/update_detail.h"
#include "launcher/core/engine/engine.h"

namespace vy::app {

// What tests replace; an empty member takes the default.
struct desktopHooks {
  // After a self-update: restartSelf with no arguments and the engine's environment.
  std::function<core::Status()> Restart;
  // Ends the process with status 0 at once (after flushing stdio), from whichever thread.
  std::function<void()> Exit;
  // The render loop's clock: steadyTicker().
  tickSource Tick;
  // The time that link messages expire by: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// How long a link button's message covers the detail line before that comes back.
inline constexpr std::chrono::seconds kLinkNoteFor{4};

// How long shutdown() waits for the background tasks before it gives up on them.
inline constexpr std::chrono::milliseconds kShutdownGrace{500};

class desktopLauncher {
 public:
  // Seeds the state: the links from the configuration, the placeholder news card.
  desktopLauncher(Config cfg, core::Engine& engine, desktopUi& ui, desktopHooks hooks = {});
  // Cancels and joins every task: call shutdown() first, and do not destroy a launcher whose
  // shutdown() said a task is still running.
  ~desktopLauncher();
  desktopLauncher(const desktopLauncher&) = delete;
  desktopLauncher& operator=(const desktopLauncher&) = delete;

  // Starts the render loop and the content loader on tasks of their own, then the first
  // update. Once, on the GUI thread, after the window is shown.
  void start();
  // Cancels the run: the render loop ends, a running update stops its downloads at once and a
  // launch that waits for the folder gives up.
  // The window's close callback. Any thread.
  void close();
  // close(), then waits up to grace for the worker (an update or a launch) and the content
  // loader. True when none is left running (the destructor then returns at once); false when
  // one still is: the caller then ends the process through exitProcess() without destroying
  // the launcher.
  // Main thread, after the event loop has returned.
  [[nodiscard]] bool shutdown(std::chrono::milliseconds grace = kShutdownGrace);
  // The process exit hook (by default: flush stdio, end the process with status 0).
  void exitProcess();
  // The run's cancellation.
  [[nodiscard]] std::stop_token cancellation() const { return stop_.get_token(); }

  // Runs one mutation of the state under its mutex, then signals. Any thread; never from
  // inside a mutation.
  template <class Mutation>
  void change(Mutation&& mutation) {
    {
      std::lock_guard lock(state_.mu);
      std::forward<Mutation>(mutation)(state_);
    }
    signal();
  }
  // Marks the state changed for the render loop; never waits, and a mark already pending
  // absorbs this one. Any thread.
  void signal();
  [[nodiscard]] desktopSnapshot snapshot() const;

  // The render task's body: until stop, on every tick ends a link message that has had its
  // time, then renders when something changed since the last render or the marquee runs,
  // handing applySnapshot to the GUI thread without waiting for it.
  void renderLoop(std::stop_token stop);
  // Puts the snapshot on the widgets. GUI thread only.
  void applySnapshot(int offset, const desktopSnapshot& s);

  // Starts an update on a worker task unless one is running; use Remeasure is the repair,
  // which measures every file from disk. Any thread.
  void startUpdate(core::CacheUse use = core::CacheUse::Trust);
  // The content loader's body: links, the first news item and the hero picture of the
  // signed launcher content; silent when there is none. Any thread but the GUI thread.
  void loadContent();
  // The primary button: retry after a failure, or launch the game when ready on the worker
  // task (a launch may wait for the folder's lock). Returns at once. GUI thread only.
  void onPrimary();
  // A link button: "Website", "Community" or "Rankings". A message about the link covers the
  // detail line for kLinkNoteFor. GUI thread only.
  void openLink(std::string_view name);

 private:
  void runUpdate(core::CacheUse use);
  void finishUpdate(const core::Result<core::EngineResult>& result, updateKind kind);
  // The Failed state after an update; unreachable: no server of the realm answered.
  void failUpdate(detailText detail, bool unreachable = false);
  // A link message over the detail line, until kLinkNoteFor from now.
  void showLinkNote(std::string text);
  // Puts back what a link message covered once its time is up. Any thread.
  void endLinkNote();
  void runLaunch(const core::Release& release, core::LaunchChecks checks);
  // After an update that could not reach the realm: offers the installed release to play
  // offline when it may (desktop_offline.cpp). False when it may not.
  [[nodiscard]] bool offerOffline(const core::Error& err);
  // Runs body on a background task counted for shutdown().
  std::jthread background(std::function<void()> body);

  Config cfg_;
  core::Engine& engine_;
  desktopUi& ui_;
  desktopHooks hooks_;
  mutable desktopState state_;
  std::stop_source stop_;
  std::atomic<bool> dirty_{false};  // the change signal: a queue of capacity 1

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int running_ = 0;  // background tasks that have not finished

  std::mutex threadsMu_;  // guards the threads below
  // Last, so that they are joined before anything they use goes away.
  std::jthread render_, content_, worker_;
};

}  // namespace vy::app
