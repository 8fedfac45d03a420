#include "launcher/core/store/download_retry.h"

namespace vy::core {

bool awaitAttempt(Environment& env, int attempt, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  env.pause(pauseBeforeAttempt(attempt), stop);
  return !stop.stop_requested();
}

}  // namespace vy::core
