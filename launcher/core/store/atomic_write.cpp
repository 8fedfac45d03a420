#include "launcher/core/store/atomic_write.h"

#include "launcher/core/platform/atomic_file.h"

namespace vy::core {

Status writeAtomic(const std::string& path, std::string_view bytes, mode_t permission) {
  if (auto r = replaceFile(path, bytes, permission); !r) return fail(r.error().error);
  return {};
}

}  // namespace vy::core
