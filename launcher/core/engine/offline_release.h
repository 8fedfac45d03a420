// The release a player may start without the network: after an update that failed only
// because no server could be reached, the last release this launcher accepted, when the
// folder still holds it. Runs on the caller's thread, like the update.
#pragma once

#include <optional>

#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"

namespace vy::core {

// The saved release, when every one of these holds: updateError is ErrUnreachable (nothing
// else: a refusal, an error status, a failed download or a folder problem keeps the failure);
// the saved copy verifies against the trust store for the configured channel; its sequence
// is the watermark of its channel (so it is the accepted release, not an older or planted one)
// and it asks for no newer launcher; and every critical file matches it. None otherwise.
[[nodiscard]] std::optional<Release> offlineRelease(Engine& engine, const Error& updateError);

}  // namespace vy::core
