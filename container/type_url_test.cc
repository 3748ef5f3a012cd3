// The type-URL registry and MarshalAny.

#include "container/type_url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <typeindex>

#include "container/default_spec.h"
#include "containers.pb.h"
#include "daemon/errors.h"
#include "testing/private_daemon.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

// The registry is shared by the whole process and offers no removal, so this type must not be
// registered in any test; the successful case uses a type of its own.
struct NeverRegistered {};
struct RegisteredHere {};

TEST(TypeURLTest, RuntimeConfigurationTypesAreRegisteredUnderTheDaemonDomain) {
  struct Case {
    std::type_index type;
    const char* url;
  } cases[] = {
      {typeid(oci::Spec), "types.containerd.io/opencontainers/runtime-spec/1/Spec"},
      {typeid(oci::Process), "types.containerd.io/opencontainers/runtime-spec/1/Process"},
      {typeid(oci::LinuxResources),
       "types.containerd.io/opencontainers/runtime-spec/1/LinuxResources"},
      {typeid(oci::WindowsResources),
       "types.containerd.io/opencontainers/runtime-spec/1/WindowsResources"},
  };
  // The registry is filled before main; MarshalAny guarantees it is linked in.
  ASSERT_TRUE(MarshalAny(oci::Spec{}));
  for (const Case& c : cases) {
    auto url = TypeURL(c.type, "x");
    ASSERT_OK(url) << c.url;
    EXPECT_EQ(*url, c.url);
  }
}

// The daemon builds its type URLs from the same pieces: its binary holds the
// domain and the runtime-spec path element as texts of their own.
TEST(TypeURLTest, DaemonBinaryCarriesTheDomainAndPath) {
  std::ifstream in(testing::DaemonDir() + "/containerd", std::ios::binary);
  ASSERT_TRUE(in.good()) << "the daemon is a test peer and must be installed";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string binary = ss.str();
  EXPECT_NE(binary.find(kTypeURLDomain), std::string::npos);
  EXPECT_NE(binary.find("opencontainers/runtime-spec"), std::string::npos);
}

TEST(TypeURLTest, RegisterJoinsThePathAndUnknownTypesAreNotFound) {
  auto missing = TypeURL(typeid(NeverRegistered), "NeverRegistered");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_TRUE(missing.error().text().ends_with("not found")) << missing.error().text();
  EXPECT_NE(missing.error().text().find("NeverRegistered"), std::string::npos);

  RegisterTypeURL(typeid(RegisteredHere), {"example.org", "a/b", "1", "Here"});
  auto url = TypeURL(typeid(RegisteredHere), "RegisteredHere");
  ASSERT_OK(url);
  EXPECT_EQ(*url, "example.org/a/b/1/Here");
}

TEST(MarshalAnyTest, SpecTravelsAsItsCompactJSON) {
  oci::Spec spec;
  spec.version = "1.0.2";
  spec.process.emplace();
  spec.process->env = {"GREETING=<hi> & bye"};
  spec.process->cwd = "/";
  auto any = MarshalAny(spec);
  ASSERT_OK(any);
  EXPECT_EQ(any->type_url(), "types.containerd.io/opencontainers/runtime-spec/1/Spec");
  EXPECT_EQ(any->value(), R"({"ociVersion":"1.0.2","process":{"user":{"uid":0,"gid":0},)"
                          R"("env":["GREETING=\u003chi\u003e \u0026 bye"],"cwd":"/"}})");
  auto back = oci::UnmarshalSpec(any->value());
  ASSERT_OK(back);
  EXPECT_EQ(*back, spec);
}

TEST(MarshalAnyTest, ProtobufMessages) {
  containerd::services::containers::v1::Container c;
  c.set_id("web");
  auto any = MarshalAny(c);
  ASSERT_OK(any);
  // Not registered: the full message name is the URL.
  EXPECT_EQ(any->type_url(), "containerd.services.containers.v1.Container");
  containerd::services::containers::v1::Container back;
  ASSERT_TRUE(back.ParseFromString(any->value()));
  EXPECT_EQ(back.id(), "web");

  // An Any is passed through as it is, not wrapped again.
  google::protobuf::Any already;
  already.set_type_url("example.org/x");
  already.set_value("opaque");
  auto same = MarshalAny(static_cast<const google::protobuf::Message&>(already));
  ASSERT_OK(same);
  EXPECT_EQ(same->type_url(), "example.org/x");
  EXPECT_EQ(same->value(), "opaque");
}

}  // namespace
}  // namespace ferrobake
