/*
 * Tests that an error's identity, meaning its type, survives wrapping while its text grows or is
 * replaced, and that errno texts take their lower-case form. What a wrapping keeps depends on
 * where it is made: inside a catch block the handled exception itself is kept, while a plain
 * temporary passed to Wrap leaves only its text.
 */
#include "core/common/runtime/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/common/runtime/context.h"
#include "core/common/runtime/timeout.h"

namespace tolvan {
namespace {

TEST(ErrorTest, WrapKeepsTheCauseUnderAnyWrapping) {
  std::exception_ptr caught;
  try {
    try {
      try {
        throw TimeoutError();
      } catch (const std::exception& e) {
        // Wrap must run inside the handler, where e is the exception being handled; that is how it
        // can keep the TimeoutError itself.
        throw Wrap("read reply", e);
      }
    } catch (const std::exception& e) {
      throw Wrap("query", e);
    }
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "query: read reply: timeout");
    EXPECT_NE(FindError<TimeoutError>(e), nullptr);
    EXPECT_EQ(FindError<CanceledError>(e), nullptr);
    caught = std::current_exception();
  }
  EXPECT_TRUE(IsError<TimeoutError>(caught));
  EXPECT_FALSE(IsError<TimeoutError>(nullptr));

  // A wrapping passed by value keeps its chain; a plain temporary keeps its text.
  WrappedError outer = Wrap("b", Wrap("a", CanceledError()));
  EXPECT_STREQ(outer.what(), "b: a: context canceled");
  // The temporary was never thrown, so the innermost cause is a plain Error with the same text and
  // the type is lost.
  EXPECT_EQ(FindError<CanceledError>(outer), nullptr);
  try {
    throw CanceledError("canceled");
  } catch (const std::exception& e) {
    WrappedError w = Wrap("b", Wrap("a", e));
    EXPECT_STREQ(w.what(), "b: a: canceled");
    EXPECT_NE(FindError<CanceledError>(w), nullptr);
  }
  try {
    throw TimeoutError();
  } catch (...) {
    EXPECT_NE(FindError<TimeoutError>(WrapCurrent("wait")), nullptr);
  }
}

TEST(ErrorTest, WrapTextNamesItsOwnTextAndKeepsTheIdentity) {
  // Unlike Wrap, this overload stores a copy of its argument under its static type, so even a
  // temporary keeps its identity.
  WrappedError deadline = WrapText("tool x: context deadline exceeded", DeadlineExceededError());
  EXPECT_STREQ(deadline.what(), "tool x: context deadline exceeded");
  EXPECT_NE(FindError<DeadlineExceededError>(deadline), nullptr);
  EXPECT_EQ(FindError<CanceledError>(deadline), nullptr);
  // Wrapped again, by text or by prefix, the cancellation is still found.
  WrappedError twice = Wrap("run", WrapText("[x] err=context canceled", CanceledError()));
  EXPECT_STREQ(twice.what(), "run: [x] err=context canceled");
  EXPECT_NE(FindError<CanceledError>(twice), nullptr);
  // A text that merely reads like a cancellation is none.
  EXPECT_EQ(FindError<CanceledError>(Error("context canceled")), nullptr);
}

TEST(ErrorTest, ErrnoTextsInGoForm) {
  // Only the first letter is lowered, so "No such file or directory" becomes the text here.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  ErrnoError e("open", "/x", ENOENT);
  EXPECT_STREQ(e.what(), "open /x: no such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_EQ(e.Path(), "/x");
}

}  // namespace
}  // namespace tolvan
