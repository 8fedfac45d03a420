#include "launcher/core/platform/start_writeback.h"

#ifdef __linux__
#include <fcntl.h>
#endif

namespace vy::core {

void startWriteback(int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

}  // namespace vy::core
