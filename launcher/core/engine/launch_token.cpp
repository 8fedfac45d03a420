#include "launcher/core/engine/launch_token.h"

#include <array>
#include <cstdint>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/store/paths.h"

namespace vy::core {

Result<std::string> writeLaunchToken(std::string_view root, Environment& env) {
  std::array<std::uint8_t, 16> bytes{};
  if (Status random = env.secureRandom(bytes); !random) return fail(random.error());
  std::string token = hexEncode(bytes);
  // The write makes the missing folders with 0755 itself, and sets 0600 whatever the umask
  // or an earlier file says.
  if (Status written = writeAtomicBeneath(root, kLaunchTokenName, token, 0600); !written) {
    return fail(written.error());
  }
  return token;
}

}  // namespace vy::core
