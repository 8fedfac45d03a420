/*
 * Pins down the behaviour callers of the error values depend on: added text never hides the kind
 * that is() looks for, joined errors keep the kind of every member, and an errno stays readable
 * under a prefix. The tests share only the fixed kinds from kinds.h.
 */
#include "launcher/core/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"

namespace vy::core {
namespace {

TEST(Error, WrapKeepsKindThroughEveryLayer) {
  Error e = wrap(ErrDowngrade, "sequence 4 < accepted 5");
  e = prefixed("fetch", e);
  // wrapAs takes the new text whole instead of prefixing it, so the old text must be passed in
  // again to survive. The kind still comes from the first argument.
  e = wrapAs(e, e.text() + " (again)");
  EXPECT_EQ(e.text(), "fetch: release sequence is older than one already accepted: sequence 4 < accepted 5 (again)");
  EXPECT_TRUE(is(e, ErrDowngrade));
  EXPECT_FALSE(is(e, ErrTampered));
}

TEST(Error, KindsAreComparedByIdentityNotText) {
  // Carries the same text as the kind but is a separate value, so neither direction of is() may
  // match.
  const Error lookalike(ErrTampered.text());
  EXPECT_FALSE(is(lookalike, ErrTampered));
  EXPECT_FALSE(is(ErrTampered, lookalike));
  EXPECT_TRUE(is(ErrTampered, ErrTampered));
}

TEST(Error, JoinPutsTextsOnLinesAndKeepsMembersKinds) {
  EXPECT_FALSE(join({}).has_value());
  EXPECT_TRUE(joinStatus({}).has_value());

  auto joined = join({Error("remove a: busy"), wrap(ErrNotInstall, "x"), Error("remove c: gone")});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->text(), "remove a: busy\nthis folder is not marked as the game's install: x\nremove c: gone");
  EXPECT_EQ(joined->joined().size(), 3u);
  EXPECT_TRUE(is(prefixed("clean up", *joined), ErrNotInstall));
  EXPECT_FALSE(is(*joined, ErrTampered));
}

TEST(Error, SystemErrorsKeepTheirErrnoThroughWrapping) {
  const Error e = prefixed("save state", sysError(ENOENT, "open", "/x/state.json"));
  EXPECT_EQ(e.text(), "save state: open /x/state.json: No such file or directory");
  EXPECT_TRUE(isNotExist(e));
  EXPECT_EQ(e.sysErrno(), ENOENT);
  EXPECT_FALSE(isNotExist(sysError(EACCES, "open", "/x")));
  EXPECT_FALSE(isNotExist(Error("open /x: No such file or directory")));
  // ENOENT sits in the second member, so the search has to go past the first.
  EXPECT_TRUE(isNotExist(*join({Error("a"), sysError(ENOENT, "stat", "/b")})));
}

TEST(Error, FailAndErrorfBuildResults) {
  const Result<int> r = fail(errorf("file {} has no path", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file 0 has no path");
}

}  // namespace
}  // namespace vy::core
