/*
 * Runs the walker over a small in-memory tree and checks visiting order, error reports and
 * cancellation. A test takes the tree from Abc, may choose a path that fails or replace the
 * callback, and then calls Start. The results land in two logs, the visited paths and the reported
 * errors, which are compared with the expected lists. No disk is touched, so listing order and
 * failures are the same on every run.
 */
#include "core/common/util/fileiterator/fileiterator.h"

#include <gtest/gtest.h>

#include <map>

#include "core/common/util/myioutil/io.h"

namespace tolvan::fileiterator {
namespace {

// A tree of names: a folder maps to its children in listing order; a path
// that is no key is a file.
struct Tree {
  std::map<std::string, std::vector<std::string>> dirs;
  std::string failList;   // listing this folder throws
  std::string failVisit;  // the callback throws for this path

  // The lambdas keep this Tree's address and the two log pointers, so the tree and both vectors
  // must outlive the iterator's walk.
  FileIterator<std::string> Iter(std::vector<std::string> roots, bool deep, bool cont,
                                 std::vector<std::string>* visited, std::vector<std::string>* errors) {
    FileIterator<std::string> it;
    it.roots = std::move(roots);
    it.isDeep = deep;
    it.errorContinue = cont;
    it.findFunc = [this](const std::string& p) {
      if (dirs.count(p) == 0 && !isFile(p)) throw Error("stat " + p + ": no such file or directory");
      return p;
    };
    it.childrenFunc = [this](const std::string& p) {
      if (p == failList) throw Error("open " + p + ": permission denied");
      // A file is no key, so listing one by mistake throws here too and ends up in the error log.
      return dirs.at(p);
    };
    it.isDirFunc = [this](const std::string& e) { return dirs.count(e) > 0; };
    // The tree stores children as whole paths, so the parent is not put in front again.
    it.pathFunc = [](const std::string&, const std::string& child) { return child; };
    it.callback = [this, visited](FileIterator<std::string>& i, const std::string& p, const std::string&) {
      // Logged before the throw below, so a path whose callback fails still counts as visited. The
      // suffix is the depth under the root: "a/b@1" for a/b under a.
      visited->push_back(p + "@" + std::to_string(i.CurrentLevel));
      if (p == failVisit) throw Error("visit " + p);
    };
    it.errCallback = [errors](FileIterator<std::string>&, const std::string& p, const std::string&,
                              std::exception_ptr err) { errors->push_back(p + ": " + ExceptionMessage(err)); };
    return it;
  }

  bool isFile(const std::string& p) const {
    for (auto& [d, kids] : dirs)
      for (auto& k : kids)
        if (k == p) return true;
    return false;
  }
};

// Folder a holds folder a/b and file a/f; a/b holds the empty folder a/b/c.
Tree Abc() {
  Tree t;
  t.dirs = {{"a", {"a/b", "a/f"}}, {"a/b", {"a/b/c"}}, {"a/b/c", {}}};
  return t;
}

// The deep walk finishes a/b with its child before it turns to a/f, and takes a last. The other
// walk takes both entries of level 1 before a/b/c.
TEST(FileIteratorTest, OrderOfTheTwoWalks) {
  struct Case {
    bool deep;
    std::vector<std::string> want;
  } cases[] = {
      {true, {"a/b/c@2", "a/b@1", "a/f@1", "a@0"}},
      {false, {"a@0", "a/b@1", "a/f@1", "a/b/c@2"}},
  };
  for (const auto& c : cases) {
    Tree t = Abc();
    std::vector<std::string> visited, errors;
    auto it = t.Iter({"a"}, c.deep, false, &visited, &errors);
    it.Start();
    EXPECT_EQ(visited, c.want) << "deep " << c.deep;
    EXPECT_TRUE(errors.empty());
  }
}

TEST(FileIteratorTest, AFileRootIsVisitedOnceAndNotListed) {
  Tree t = Abc();
  // Listing a/f would throw now, so a Start that returns shows the directory test kept the walk
  // from trying.
  t.failList = "a/f";
  std::vector<std::string> visited, errors;
  auto it = t.Iter({"a/f"}, false, false, &visited, &errors);
  it.Start();
  EXPECT_EQ(visited, (std::vector<std::string>{"a/f@0"}));
}

// The failed lookup is reported once either way; errorContinue only decides whether a/f, the next
// root, is still walked.
TEST(FileIteratorTest, MissingRoot) {
  for (bool cont : {false, true}) {
    Tree t = Abc();
    std::vector<std::string> visited, errors;
    auto it = t.Iter({"nope", "a/f"}, true, cont, &visited, &errors);
    if (cont) {
      it.Start();
      EXPECT_EQ(visited, (std::vector<std::string>{"a/f@0"}));
    } else {
      EXPECT_THROW(it.Start(), Error);
      EXPECT_TRUE(visited.empty());
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"nope: stat nope: no such file or directory"}));
  }
}

TEST(FileIteratorTest, ADeepCallbackErrorIsReportedForItselfAndItsRoot) {
  for (bool deep : {false, true}) {
    Tree t = Abc();
    t.failVisit = "a/b/c";
    std::vector<std::string> visited, errors;
    auto it = t.Iter({"a", "a/f"}, deep, false, &visited, &errors);
    try {
      it.Start();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "visit a/b/c");
    }
    // The failing visit is reported where it happens, then Start reports the same error for root a
    // and rethrows it, so root a/f is never reached.
    EXPECT_EQ(errors, (std::vector<std::string>{"a/b/c: visit a/b/c", "a: visit a/b/c"})) << deep;
  }
}

TEST(FileIteratorTest, ErrorContinueReportsOnceAndGoesOn) {
  Tree t = Abc();
  t.failVisit = "a/b";
  t.failList = "a/b/c";
  std::vector<std::string> visited, errors;
  auto it = t.Iter({"a"}, false, true, &visited, &errors);
  it.Start();
  // The folder whose callback failed is still descended into.
  EXPECT_EQ(visited, (std::vector<std::string>{"a@0", "a/b@1", "a/f@1", "a/b/c@2"}));
  // With errorContinue the walk hands no error back to Start, so there is no second report for
  // root a.
  EXPECT_EQ(errors, (std::vector<std::string>{"a/b: visit a/b", "a/b/c: open a/b/c: permission denied"}));
}

TEST(FileIteratorTest, EndOfInputIsNoError) {
  Tree t = Abc();
  std::vector<std::string> visited, errors;
  auto it = t.Iter({"a"}, true, false, &visited, &errors);
  it.callback = [&](FileIterator<std::string>&, const std::string& p, const std::string&) {
    visited.push_back(p);
    throw myioutil::EofError();
  };
  it.Start();
  // The exception thrown at each of the four entries counts as success, so none of them stops the
  // walk.
  EXPECT_EQ(visited.size(), 4u);
  EXPECT_TRUE(errors.empty());
}

TEST(FileIteratorTest, CancelWithErrorContinueReportsEveryRemainingRoot) {
  Tree t = Abc();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> visited, errors;
  auto it = t.Iter({"a", "a/b", "a/f"}, false, true, &visited, &errors);
  it.ctx = ctx;
  it.callback = [&](FileIterator<std::string>&, const std::string& p, const std::string&) {
    visited.push_back(p);
    if (p == "a/b") cancel();
  };
  it.Start();
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "a/b"}));
  // Root a stops at the check before a/f. The two later roots are still looked up, but the check
  // before their first visit fails, so each adds a report and no visit.
  EXPECT_EQ(errors, (std::vector<std::string>{"a: context canceled", "a/b: context canceled", "a/f: context canceled"}));
}

TEST(FileIteratorTest, CancelWithoutErrorContinueEndsTheWalk) {
  Tree t = Abc();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::vector<std::string> visited, errors;
  auto it = t.Iter({"a", "a/f"}, true, false, &visited, &errors);
  it.ctx = ctx;
  EXPECT_THROW(it.Start(), CanceledError);
  EXPECT_TRUE(visited.empty());
  // The lookup of a succeeds and the first check then fails. Start rethrows after that report, so
  // a/f gets none.
  EXPECT_EQ(errors, (std::vector<std::string>{"a: context canceled"}));
}

}  // namespace
}  // namespace tolvan::fileiterator
