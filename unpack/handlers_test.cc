#include "unpack/handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/small_stack.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

Descriptor D(const std::string& name) { return Descriptor{.digest = name}; }

// A tree of descriptors named by digest:
//   a -> b, c;  b -> d;  c -> d, e;  d, e: leaves
// d is reachable twice.
const std::map<std::string, std::vector<std::string>>& Tree() {
  static const auto* tree = new std::map<std::string, std::vector<std::string>>{
      {"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d", "e"}}};
  return *tree;
}

std::vector<Descriptor> ChildrenOf(const std::string& name) {
  std::vector<Descriptor> out;
  if (auto it = Tree().find(name); it != Tree().end()) {
    for (const std::string& child : it->second) out.push_back(D(child));
  }
  return out;
}

// Records every visit and answers from Tree(), except where a digest is given
// an error to return instead.
struct Recorder {
  std::vector<std::string> visits;
  std::map<std::string, Error> fail;

  Handler handler() {
    return HandlerFunc(
        [this](const Context&, const Descriptor& desc) -> Result<std::vector<Descriptor>> {
          visits.push_back(desc.digest);
          if (auto it = fail.find(desc.digest); it != fail.end()) return Fail(it->second);
          return ChildrenOf(desc.digest);
        });
  }
};

using Visits = std::vector<std::string>;

TEST(WalkTest, DepthFirstChildrenBeforeSiblingsRepeatsIncluded) {
  Recorder r;
  ASSERT_TRUE(Walk(Context::Background(), r.handler(), {D("a"), D("e")}));
  EXPECT_EQ(r.visits, (Visits{"a", "b", "d", "c", "d", "e", "e"}));
}

TEST(WalkTest, EmptyListVisitsNothing) {
  Recorder r;
  ASSERT_TRUE(Walk(Context::Background(), r.handler(), {}));
  EXPECT_TRUE(r.visits.empty());
}

TEST(WalkTest, SkipDescriptorSkipsOnlyItsSubtree) {
  const Error wrapped = Error::Wrap(ErrSkipDesc, "not this one");
  for (const Error& skip : {ErrSkipDesc, wrapped}) {
    Recorder r;
    r.fail.emplace("b", skip);
    ASSERT_TRUE(Walk(Context::Background(), r.handler(), {D("a")})) << skip.text();
    // b's child d is not visited under b; c and its children still are.
    EXPECT_EQ(r.visits, (Visits{"a", "b", "c", "d", "e"})) << skip.text();
  }
}

TEST(WalkTest, OtherErrorsStopEverythingUnchanged) {
  struct Case {
    std::string failing;
    Visits want_visits;
  };
  const Case cases[] = {
      {"a", {"a"}},
      {"d", {"a", "b", "d"}},  // an error deep down ends the outer walks too
      {"e", {"a", "b", "d", "c", "d", "e"}},
  };
  for (const Case& c : cases) {
    Recorder r;
    const Error boom = Error::Wrap(ErrNotFound, "read " + c.failing);
    r.fail.emplace(c.failing, boom);
    auto st = Walk(Context::Background(), r.handler(), {D("a"), D("e")});
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error(), boom) << "the very same error comes back";
    EXPECT_EQ(r.visits, c.want_visits) << c.failing;
  }
}

TEST(WalkTest, StopHandlerOutsideAChainIsAnError) {
  Recorder r;
  r.fail.emplace("b", ErrStopHandler);
  auto st = Walk(Context::Background(), r.handler(), {D("a")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStopHandler));
  EXPECT_EQ(r.visits, (Visits{"a", "b"}));
}

// Nesting depth is the archive's choice: a chain far deeper than any image
// has is walked in order on a 128 KiB stack, which a call per level would
// overflow long before.
TEST(WalkTest, DeepChainNeedsNoStackPerLevel) {
  constexpr int kDepth = 50000;
  int visited = 0;
  bool in_order = true;
  Handler chain = [&](const Context&, const Descriptor& d) -> Result<std::vector<Descriptor>> {
    const int level = std::stoi(d.digest);
    in_order = in_order && level == visited;
    ++visited;
    if (level + 1 == kDepth) return std::vector<Descriptor>{};
    return std::vector<Descriptor>{D(std::to_string(level + 1)), D("leaf")};
  };
  Handler skip_leaves = [&](const Context& ctx,
                            const Descriptor& d) -> Result<std::vector<Descriptor>> {
    if (d.digest == "leaf") return Fail(ErrSkipDesc);
    return chain(ctx, d);
  };
  Status status;
  testing::RunOnStackOf(128 << 10,
                        [&] { status = Walk(Context::Background(), skip_leaves, {D("0")}); });
  ASSERT_OK(status);
  EXPECT_EQ(visited, kDepth);
  EXPECT_TRUE(in_order);
}

// Each blob once: d, reached through b and through c, is visited under b
// only, and the walk goes on with c's other child.
TEST(VisitOnceTest, SharedChildVisitedOnce) {
  Recorder r;
  ASSERT_TRUE(Walk(Context::Background(), VisitOnce(r.handler()), {D("a"), D("e")}));
  EXPECT_EQ(r.visits, (Visits{"a", "b", "d", "c", "e"}));
}

// Forty levels of two entries that both name the next level: 2^41 - 1
// visits as a tree, 41 once each.
TEST(VisitOnceTest, DoublingGraphIsLinear) {
  constexpr int kLevels = 40;
  int calls = 0;
  Handler doubling = [&](const Context&, const Descriptor& d) -> Result<std::vector<Descriptor>> {
    ++calls;
    const int level = std::stoi(d.digest);
    if (level == kLevels) return std::vector<Descriptor>{};
    return std::vector<Descriptor>{D(std::to_string(level + 1)), D(std::to_string(level + 1))};
  };
  ASSERT_TRUE(Walk(Context::Background(), VisitOnce(doubling), {D("0")}));
  EXPECT_EQ(calls, kLevels + 1);
}

// The media type decides how a blob is read, so the same digest under
// another type is visited again; a fresh handler remembers nothing.
TEST(VisitOnceTest, SameDigestOtherMediaTypeIsAnotherVisit) {
  std::vector<std::string> visits;
  Handler record = [&](const Context&, const Descriptor& d) -> Result<std::vector<Descriptor>> {
    visits.push_back(d.digest + "/" + d.media_type);
    return std::vector<Descriptor>{};
  };
  auto typed = [](const std::string& type) {
    return Descriptor{.media_type = type, .digest = "x"};
  };
  const std::vector<Descriptor> list = {typed("index"), typed("manifest"), typed("index")};
  ASSERT_TRUE(Walk(Context::Background(), VisitOnce(record), list));
  EXPECT_EQ(visits, (Visits{"x/index", "x/manifest"}));
  ASSERT_TRUE(Walk(Context::Background(), VisitOnce(record), list));
  EXPECT_EQ(visits.size(), 4u);
}

// A handler that returns fixed children or a fixed error and counts calls.
struct Step {
  std::vector<std::string> children;
  std::optional<Error> error;
  int calls = 0;

  Handler handler() {
    return [this](const Context&, const Descriptor&) -> Result<std::vector<Descriptor>> {
      ++calls;
      if (error) return Fail(*error);
      std::vector<Descriptor> out;
      for (const std::string& c : children) out.push_back(D(c));
      return out;
    };
  }
};

std::vector<std::string> Names(const std::vector<Descriptor>& descs) {
  std::vector<std::string> out;
  for (const Descriptor& d : descs) out.push_back(d.digest);
  return out;
}

TEST(HandlersTest, ChildrenConcatenateInHandlerOrder) {
  Step first{{"x", "y"}}, empty{}, last{{"z"}};
  auto got = Handlers({first.handler(), empty.handler(), last.handler()})(Context::Background(),
                                                                          D("root"));
  ASSERT_OK(got);
  EXPECT_EQ(Names(*got), (Visits{"x", "y", "z"}));
  EXPECT_EQ(first.calls + empty.calls + last.calls, 3);
}

TEST(HandlersTest, StopHandlerReturnsChildrenSoFar) {
  const Error wrapped = Error::Wrap(ErrStopHandler, "enough");
  for (const Error& stop : {ErrStopHandler, wrapped}) {
    Step first{{"x"}}, stopper{{"dropped"}, stop}, never{{"never"}};
    auto got = Handlers({first.handler(), stopper.handler(), never.handler()})(
        Context::Background(), D("root"));
    ASSERT_TRUE(got) << stop.text();
    EXPECT_EQ(Names(*got), (Visits{"x"}));
    EXPECT_EQ(never.calls, 0);
  }
}

TEST(HandlersTest, OtherErrorEndsTheChainWithoutChildren) {
  const Error boom = Error::Wrap(ErrUnavailable, "read blob");
  Step first{{"x"}}, failing{{}, boom}, never{{"never"}};
  auto got = Handlers({first.handler(), failing.handler(), never.handler()})(Context::Background(),
                                                                             D("root"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), boom);
  EXPECT_EQ(never.calls, 0);
}

TEST(HandlersTest, SkipFromAChainSkipsInTheWalk) {
  // The first handler of a chain vetoes descending into "b"; the second one
  // names the children of everything else.
  Recorder tree;
  std::vector<std::string> seen;
  Handler veto = [&](const Context&, const Descriptor& d) -> Result<std::vector<Descriptor>> {
    seen.push_back(d.digest);
    if (d.digest == "b") return Fail(ErrSkipDesc);
    return std::vector<Descriptor>{};
  };
  ASSERT_TRUE(Walk(Context::Background(), Handlers({veto, tree.handler()}), {D("a")}));
  EXPECT_EQ(seen, (Visits{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(tree.visits, (Visits{"a", "c", "d", "e"}));
}

TEST(SentinelTest, TextsAndIdentity) {
  EXPECT_EQ(ErrSkipDesc.text(), "skip descriptor");
  EXPECT_EQ(ErrStopHandler.text(), "stop handler");
  // Identity, not text, is what counts.
  EXPECT_FALSE(Error("skip descriptor").Is(ErrSkipDesc));
  EXPECT_FALSE(ErrSkipDesc.Is(ErrStopHandler));
}

}  // namespace
}  // namespace ferrobake
