// A range of one open file copied into another at given offsets: by the kernel where the system
// has a range copy (Linux copy_file_range: no copy through this process, a reflink on file
// systems that share blocks), else and as its fallback through a bounded buffer. Thread-safe:
// touches only the descriptors it is given, through positioned reads and writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/core/errors/error.h"

namespace vy::core {

// The kernel's range copy, shaped like copy_file_range without its flags: -1 and errno on
// failure, 0 at the end of the input, else the bytes copied, both offsets moved on by them.
using KernelCopy = ssize_t (*)(int in, std::int64_t* from, int out, std::int64_t* to, std::size_t n);

// The system's range copy; none on macOS and in a VY_PORTABLE_POSIX build.
[[nodiscard]] KernelCopy systemKernelCopy();

// n bytes of in at from into out at to. Where kernel fails because the two files cannot share it
// (EXDEV, ENOSYS, EOPNOTSUPP, EINVAL), the rest goes through a buffer; any other failure is
// returned. "<path>: the source ended early" when in holds fewer bytes. path names out in errors.
[[nodiscard]] Status copyRange(int in, std::int64_t from, int out, std::int64_t to, std::size_t n,
                               const std::string& path, KernelCopy kernel = systemKernelCopy());

}  // namespace vy::core
