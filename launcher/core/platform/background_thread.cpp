#include "launcher/core/platform/background_thread.h"

#include <system_error>
#include <utility>

namespace vy::core {

Result<BackgroundThread> BackgroundThread::start(std::function<void(std::stop_token)> body) {
  BackgroundThread out;
  try {
    out.thread_ = std::jthread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(sysError(e.code().value(), std::string("start a thread: ") + e.code().message()));
  }
  return out;
}

void BackgroundThread::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace vy::core
