// Flushing many written files to stable storage together. Thread-safe.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "launcher/core/errors/error.h"

namespace vy::core {

// Asks the system to start writing fd's data to the disk and returns at once, so that the
// files of a batch are written side by side before any of them is waited for. Where the
// system has no such call it does nothing; its failures are the flush's to report.
void startWriteback(int fd);

// Flushes each fds[k] to stable storage, as syncFile does, and gives each its own outcome,
// worded as syncFile's ("sync <paths[k]>: <reason>"). On Linux each file's data is written and
// waited for on its own (its own write error), then one syncfs makes the data and every
// file's metadata durable at once: one journal commit and one cache flush of the disk for
// the batch instead of one each. A failure of that shared part fails every file of the batch.
// Elsewhere the files are flushed one by one. One crash point (a flush) per file.
[[nodiscard]] std::vector<Status> syncFiles(std::span<const int> fds, std::span<const std::string> paths);

}  // namespace vy::core
