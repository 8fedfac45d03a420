// The window's keys: F5 runs the update again (the way back from the offline offer, whose
// button plays), Shift+F5 runs the repair, which measures every file from disk. GUI thread only.
#pragma once

#include <QWidget>
#include <functional>

namespace vy::app {

// Binds the keys to the window for as long as it lives; the callbacks run on the GUI thread.
void bindWindowKeys(QWidget& window, std::function<void()> update, std::function<void()> repair);

}  // namespace vy::app
