#include "launcher/core/store/progress.h"

namespace vy::core {

std::string_view stageName(Stage stage) {
  switch (stage) {
    case Stage::Checking:
      return "checking";
    case Stage::Downloading:
      return "downloading";
    case Stage::Verifying:
      return "verifying";
    case Stage::Ready:
      return "ready";
  }
  return "";  // not a Stage
}

Progress& nopProgress() {
  static NopProgress sink;
  return sink;
}

}  // namespace vy::core
