// Flushing many written files to stable storage together. Thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"

namespace vy::core {

// Asks the system to start writing fd's data to the disk and returns at once, so that the
// files of a batch are written side by side before any of them is waited for. Where the
// system has no such call it does nothing; its failures are the flush's to report.
void startWriteback(int fd);

// A flush in two halves, for many files on one file system: writeOut(fd) of each file, then
// one syncFileSystem() begun after the last of them returned makes them all durable, data and
// metadata, with one journal commit and one flush of the disk's cache instead of one each.
// writeOut writes fd's data to the disk and waits for it, with that file's own write error
// ("sync <path>: <reason>", as syncFile words it); one crash point (a flush). Only for files
// on the device that wholeSyncDevice names; elsewhere each file takes syncFile.
//
// The device of folder when its file system is one whose syncFileSystem makes every file on
// it durable (Linux: ext4, XFS, Btrfs, F2FS); none for any other (network and FUSE file
// systems, other systems), or when folder cannot be looked at.
[[nodiscard]] std::optional<dev_t> wholeSyncDevice(const std::string& folder);
[[nodiscard]] Status writeOut(int fd, std::string_view path);
// Makes everything written to the file system that holds fd durable; its failure concerns
// every file written out before it ("sync <path>: <reason>").
[[nodiscard]] Status syncFileSystem(int fd, std::string_view path);

}  // namespace vy::core
