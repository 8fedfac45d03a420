// The detail line of a failed update: a sentence a player understands first, then the
// technical text, which the line may cut but the tooltip and the clipboard hold whole. Pure;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"

namespace vy::app {

struct detailText {
  std::string line;  // one line, for the detail label
  std::string more;  // the whole text, line feeds kept; empty when the line holds it all
};

// The sentence that leads a failed update's line, chosen by the error's kinds; empty when the
// error's user text is already a sentence for the player.
[[nodiscard]] std::string failureSentence(const core::Error& err);

// The user text of the error, led by failureSentence, with the error's full text behind it.
[[nodiscard]] detailText updateFailureDetail(const core::Error& err);

// A detail led by sentence, with the error's user text after it on the line and the full
// text behind it.
[[nodiscard]] detailText ledBy(std::string_view sentence, const core::Error& err);

// The offer to play the installed release while the realm is out of reach.
[[nodiscard]] detailText offlineDetail(const core::Release& installed, const core::Error& err);

}  // namespace vy::app
