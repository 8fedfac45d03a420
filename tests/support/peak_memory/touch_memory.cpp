// touch-memory MIB: writes to every page of MIB mebibytes, so that they are resident at once,
// and exits with status 0. A child whose peak is known.
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::size_t bytes = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) << 20;
  const std::unique_ptr<char[]> block(new char[bytes]);
  // Written through a volatile pointer, so that no write is left out.
  volatile char* pages = block.get();
  for (std::size_t i = 0; i < bytes; i += 4096) pages[i] = 1;
  return 0;
}
