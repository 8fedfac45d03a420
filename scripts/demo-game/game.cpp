// The demo realm's game program: shows what the launcher handed over, then exits.
// Single-threaded; reads only its environment and the world file of its release.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* token = std::getenv("VY_LAUNCH_TOKEN");
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  std::printf("[demo game] launch token (VY_LAUNCH_TOKEN): %s\n", token != nullptr ? token : "(none)");
  std::printf("[demo game] running in: %s\n", ec ? "(unknown)" : here.c_str());
  for (int i = 1; i < argc; ++i) std::printf("[demo game] argument %d: %s\n", i, argv[i]);
  // Started in the game folder, so the world file of the installed release is right here.
  std::ifstream world("data/world.txt");
  std::string line;
  if (std::getline(world, line)) std::printf("[demo game] world: %s\n", line.c_str());
  std::fflush(stdout);
  // Without a token the launcher did not start us: say so through the status.
  return token != nullptr && *token != '\0' ? 0 : 1;
}
