/*
 * Checks parentFolder against a table of inputs and exact results: roots, repeated and trailing
 * slashes, bare names, the empty path and dot elements. SCOPED_TRACE adds the path at fault to a
 * failure message.
 */
#include "launcher/core/platform/parent_folder.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

TEST(ParentFolder, DropsTheLastElement) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/", "/"},
      {"/a", "/"},
      {"//a", "/"},
      {"/a/b", "/a"},
      {"/a/b/", "/a"},
      {"/a//b", "/a"},
      {"a", "."},
      {"", "."},
      {"a/b", "a"},
      {"./a", "."},
      {"a/b/c.txt", "a/b"},
      {"../x", ".."},
      {"/game/.vylauncher/state.json", "/game/.vylauncher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parentFolder(c.path), c.want);
  }
}

}  // namespace
}  // namespace vy::core
