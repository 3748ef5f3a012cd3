// Namespace names and the namespace of a request context: the identifier
// rule with its three messages, NamespaceRequired, and the header a call
// really carries (seen by the fake daemon).

#include "daemon/namespaces.h"

#include <gtest/gtest.h>

#include "daemon/client.h"
#include "namespaces.grpc.pb.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

using testing::FailsWith;
using testing::FakeAnswer;
using testing::FakeDaemon;

constexpr char kPattern[] = "^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$";

// Covers each separator, single characters, and both a plain and a separated name at the length
// limit.
TEST(ValidateTest, AcceptsIdentifiers) {
  std::string separated76 = "a";
  // Each of the 37 rounds adds a separator and a letter, cycling through "-b", "_c" and ".d": 1 +
  // 37 * 2 = 75 bytes, and the closing "z" makes 76.
  for (int i = 0; i < 37; ++i) separated76 += i % 3 == 0 ? "-b" : i % 3 == 1 ? "_c" : ".d";
  separated76 += "z";
  ASSERT_EQ(separated76.size(), 76u);
  const std::string cases[] = {
      "default",   "a", "7", "A-b_c.d", "k8s.io", "a1-2_3.4", "UPPER", std::string(76, 'x'),
      separated76,
  };
  for (const auto& id : cases) EXPECT_TRUE(Validate(id).has_value()) << id;
}

// Compares whole messages as well as the error kind, so a change of wording in Validate fails
// here.
TEST(ValidateTest, RejectsWithExactMessage) {
  // Builds the expected text of the pattern failure, the message that most of the rows share.
  auto pattern = [](const std::string& id) {
    return "identifier " + Quote(id) + " must match " + kPattern + ": invalid argument";
  };
  // One byte past the limit and otherwise valid, so only the length check can refuse it.
  const std::string long77(77, 'x');
  struct Case {
    std::string id;
    std::string text;
  } cases[] = {
      {"", "identifier must not be empty: invalid argument"},
      {long77, "identifier \"" + long77 +
                   "\" greater than maximum length (76 characters): invalid argument"},
      // The length is checked before the pattern.
      {std::string(77, '-'),
       "identifier \"" + std::string(77, '-') +
           "\" greater than maximum length (76 characters): invalid argument"},
      {"-lead", pattern("-lead")},
      {"trail.", pattern("trail.")},
      {"dou__ble", pattern("dou__ble")},
      {"mixed.-sep", pattern("mixed.-sep")},
      {"a/b", pattern("a/b")},
      {"with space", pattern("with space")},
      {"caf\xc3\xa9", pattern("caf\xc3\xa9")},
      {".", pattern(".")},
      {"tab\t", pattern("tab\t")},
  };
  for (const auto& c : cases) {
    // The id is printed through Quote because some rows hold a tab or non-ASCII bytes.
    EXPECT_TRUE(FailsWith(Validate(c.id), ErrInvalidArgument, c.text)) << Quote(c.id);
  }
}

TEST(NamespaceRequiredTest, MissingEmptyInvalidAndValid) {
  const Context bg = Context::Background();
  EXPECT_TRUE(FailsWith(NamespaceRequired(bg), ErrFailedPrecondition,
                        "namespace is required: failed precondition"));
  // A namespace set to "" must give the same error as no namespace at all.
  EXPECT_TRUE(FailsWith(NamespaceRequired(WithNamespace(bg, "")), ErrFailedPrecondition,
                        "namespace is required: failed precondition"));
  // Validate's own message and kind must survive behind the "namespace validation" prefix.
  EXPECT_TRUE(FailsWith(NamespaceRequired(WithNamespace(bg, "a/b")), ErrInvalidArgument,
                        std::string("namespace validation: identifier \"a/b\" must match ") +
                            kPattern + ": invalid argument"));
  auto ok = NamespaceRequired(WithNamespace(bg, "default"));
  // Stops the test on failure, since the next line dereferences the result.
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, "default");
}

// Chains two derivations and then checks all three contexts, so a write that leaked into a parent
// would show.
TEST(WithNamespaceTest, DerivesWithoutChangingParent) {
  const Context bg = Context::Background();
  const Context first = WithNamespace(bg, "default");
  const Context second = WithNamespace(first, "other");

  EXPECT_FALSE(Namespace(bg).has_value());
  EXPECT_TRUE(bg.outgoing().empty());
  EXPECT_TRUE(bg.ttrpc().empty());

  EXPECT_EQ(Namespace(first), "default");
  EXPECT_EQ(first.outgoing().at("containerd-namespace"), std::vector<std::string>{"default"});
  // The newest namespace is the effective one, although the older name stays in the outgoing
  // header behind it.
  EXPECT_EQ(Namespace(second), "other");
  EXPECT_EQ(second.outgoing().at("containerd-namespace"),
            (std::vector<std::string>{"other", "default"}));
  // The other transport's entry is replaced, not joined.
  EXPECT_EQ(second.ttrpc().at("containerd-namespace-ttrpc"), std::vector<std::string>{"other"});
  // Deriving the second context must leave the first one's entry as it was.
  EXPECT_EQ(first.ttrpc().at("containerd-namespace-ttrpc"), std::vector<std::string>{"default"});
}

// What the daemon receives: one value for one WithNamespace, both (newer
// first) for two; the other transport's entry is never sent.
TEST(WithNamespaceTest, HeaderOnTheWire) {
  FakeDaemon fake;
  containerd::services::namespaces::v1::GetNamespaceResponse answer;
  // The same empty response answers all the calls below; the test looks at the request headers,
  // not at the labels.
  fake.SetDefault(FakeAnswer::Reply(answer));
  auto client = testing::ConnectOrDie(fake.socket());
  NamespaceStore store(*client);
  const Context once = WithNamespace(Context::Background(), "default");
  const Context twice = WithNamespace(once, "newer");

  // The order of these three calls fixes the indexes used below: one namespace, two namespaces,
  // none.
  ASSERT_TRUE(store.Labels(once, "default").has_value());
  ASSERT_TRUE(store.Labels(twice, "newer").has_value());
  // Labels doesn't insist on a namespace in the context, so this call still reaches the daemon,
  // without the header.
  ASSERT_TRUE(store.Labels(Context::Background(), "default").has_value());

  auto got = fake.requests();
  // Must hold before got is indexed.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Values("containerd-namespace"), std::vector<std::string>{"default"});
  EXPECT_EQ(got[1].Values("containerd-namespace"), (std::vector<std::string>{"newer", "default"}));
  EXPECT_TRUE(got[2].Values("containerd-namespace").empty());
  for (const auto& r : got) EXPECT_TRUE(r.Values("containerd-namespace-ttrpc").empty());
}

}  // namespace
}  // namespace ferrobake
