// The news card's four texts from a frame, with one alignment for the whole card. GUI thread only.
#pragma once

#include "launcher/cmd/vylauncher/desktop/desktop_frame.h"
#include "launcher/cmd/vylauncher/desktop/view/desktop_view.h"

namespace vy::app {

// Right when the news itself (title and body) reads right to left, else left: a card never mixes
// the two. Each text keeps its own reading direction.
Qt::Alignment newsCardAlignment(const QString& title, const QString& body);

// Sets the texts, aligns them as one and refreshes them.
void applyNewsCard(const desktopView& view, const desktopFrame& frame);

}  // namespace vy::app
