// The news card's four texts from a frame, with one alignment for the whole card. GUI thread only.
#pragma once

#include "launcher/cmd/vylauncher/desktop/desktop_frame.h"
#include "launcher/cmd/vylauncher/desktop/view/desktop_view.h"

namespace vy::app {

// Right when the news itself (title and body) reads right to left, else left. Each text keeps
// its own reading direction.
Qt::Alignment newsCardAlignment(const QString& title, const QString& body);

// The side of the card's label or footer: the card's, except that a text which reads left to
// right (the launcher's own words, such as "LATEST REALM NEWS") stays on the left.
Qt::Alignment newsTextAlignment(Qt::Alignment card, const QString& text);

// Sets the texts, aligns them as one and refreshes them.
void applyNewsCard(const desktopView& view, const desktopFrame& frame);

}  // namespace vy::app
