#include "launcher/core/store/progress.h"

namespace vy::core {

Progress& nopProgress() {
  static NopProgress sink;
  return sink;
}

}  // namespace vy::core
