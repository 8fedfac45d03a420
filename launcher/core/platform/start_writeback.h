// Starting the write-back of a file's data without waiting for it. Thread-safe.
#pragma once

namespace vy::core {

// Asks the kernel to start writing fd's dirty data to the disk and returns at once; a later
// flush of the file then finds it written. Files started together, then flushed one by one,
// share the file system's journal commits instead of paying one each. Where the system has
// no such call it does nothing; failures are ignored (the flush that follows reports them).
void startWriteback(int fd);

}  // namespace vy::core
