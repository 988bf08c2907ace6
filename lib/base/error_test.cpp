/*
 * Checks how errors are wrapped and matched: wrapping joins the texts and keeps the cause
 * reachable, while Is follows the chain and compares identities, never texts.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace orvexa {
namespace {

// Its identity is made once, here; a second Named call with the same text makes a different error.
const Error ErrorSample = Error::Named("sample failure");

TEST(Error, WrapRendersMessageThenCause) {
  Error cause("disk full");
  Error e = Wrap(cause, "cannot save");
  EXPECT_EQ(e.Text(), "cannot save: disk full");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "disk full");
}

TEST(Error, WrapFPlacesTheCauseWhereTheFormatSays) {
  Error cause("no such table");
  // The cause is passed twice: first as the link in the chain, then as the argument that fills the
  // braces.
  Error e = WrapF(cause, "failed to init verifierDb ({})", cause);
  EXPECT_EQ(e.Text(), "failed to init verifierDb (no such table)");
  EXPECT_EQ(fmt::format("{}", e), e.Text());
}

TEST(Error, IsWalksTheChainByIdentity) {
  Error wrapped = Wrap(Wrap(ErrorSample, "inner"), "outer");
  EXPECT_TRUE(Is(wrapped, ErrorSample));
  // Same text, different identity: not the named error.
  EXPECT_FALSE(Is(Error("sample failure"), ErrorSample));
  EXPECT_FALSE(Is(Error::Named("sample failure"), ErrorSample));
  // Copies keep the identity.
  Error copy = ErrorSample;
  EXPECT_TRUE(Is(copy, ErrorSample));
  Result<int> r = Fail(Wrap(copy, "x"));
  EXPECT_TRUE(Is(r, ErrorSample));
}

TEST(Error, ErrnoErrorsCarryFileSystemIdentities) {
  Error e = PathError("open", "/nowhere/x", ENOENT);
  EXPECT_EQ(e.Text(), "open /nowhere/x: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_TRUE(Is(PathError("open", "/x", EACCES), ErrPermission));
  // EIO still gives an error, but one that must not pass for a missing file.
  EXPECT_FALSE(Is(PathError("open", "/x", EIO), ErrNotExist));
}

}  // namespace
}  // namespace orvexa
