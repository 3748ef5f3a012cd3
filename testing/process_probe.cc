/*
 * Builds the probe image's layer and checks a bundle in two stages. The expected process is
 * derived from the image configuration, then compared with the bundle's config.json and, after a
 * run under runc, with what the probe printed. The script and ParsePrinted() must change together,
 * as must the layer's account files and ProbeFacts.
 */
#include "testing/process_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/sample_archives.h"
#include "testing/tool_output.h"
#include "testing/wrapped_run.h"

namespace ferrobake::testing {
namespace {

using ::testing::ElementsAreArray;

// Environment lists are compared whole, so this must equal the tool's default byte for byte.
constexpr char kDefaultPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The closing builtin keeps the shell from handing pid 1 over to its last
// command, which would then be the process read.
constexpr char kScript[] =
    "id; pwd; echo --env; tr '\\0' '\\n' </proc/1/environ; "
    "echo --args; tr '\\0' '\\n' </proc/1/cmdline; echo --end";

// Null, or anything else that is no array, counts as an empty list, so a null "Cmd" and an absent
// one read alike. An element that is no string throws.
std::vector<std::string> Texts(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& t : list) out.push_back(t.get<std::string>());
  }
  return out;
}

// What the probe printed, in its parts.
struct Printed {
  std::string id;
  std::string pwd;
  std::vector<std::string> env;
  std::vector<std::string> args;
};

// Reads two plain lines, then files each line under the last marker seen. An empty argument
// survives as an empty line, but an argument or variable must not contain a newline or equal a
// marker. Lines before the first marker or after --end fail the test.
Printed ParsePrinted(const std::string& out) {
  Printed p;
  std::istringstream lines(out);
  std::getline(lines, p.id);
  std::getline(lines, p.pwd);
  std::vector<std::string>* into = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (line == "--env") {
      into = &p.env;
    } else if (line == "--args") {
      into = &p.args;
    } else if (line == "--end") {
      into = nullptr;
    } else if (into != nullptr) {
      into->push_back(line);
    } else {
      ADD_FAILURE() << "unexpected line " << line << " in\n" << out;
    }
  }
  return p;
}

}  // namespace

std::string ProbeLayerTar() {
  TarBuilder tar;
  tar.Dir("bin").File("bin/busybox", ReadFileForTest("/bin/busybox"), 0755);
  // Busybox chooses its applet by the name it is called under, so a link per command used is
  // enough.
  for (const char* applet : {"sh", "id", "pwd", "tr", "echo", "cat"}) {
    tar.Symlink(std::string("bin/") + applet, "busybox");
  }
  // The groups test the lookup both ways: audio (29) and video (44) list app, the latter as second
  // member, while staff (50) lists only root and must not show up among the additional groups.
  tar.Dir("etc")
      .File("etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "app:x:1000:1000:probe account:/home/app:/bin/sh\n")
      .File("etc/group",
            "root:x:0:\n"
            "audio:x:29:app\n"
            "video:x:44:root,app\n"
            "staff:x:50:root\n"
            "app:x:1000:\n")
      .Dir("home")
      .Dir("home/app", 0755, {1000, 1000})
      .Dir("srv")
      .Dir("srv/work", 0755, {1000, 1000})
      .Dir("proc")
      .Dir("tmp", 01777);
  return tar.Build();
}

const char* ProbeScript() { return kScript; }

WantedProcess WantedFromConfiguration(const std::string& config_bytes) {
  const nlohmann::json run = nlohmann::json::parse(config_bytes).at("config");
  WantedProcess p;
  p.user = run.value("User", "");
  p.args = Texts(run.value("Entrypoint", nlohmann::json()));
  for (auto& a : Texts(run.value("Cmd", nlohmann::json()))) p.args.push_back(a);
  for (auto& e : Texts(run.value("Env", nlohmann::json()))) {
    // Empty entries go before the default is considered, so an Env of [""] ends up with the
    // default PATH, as an absent one does.
    if (!e.empty()) p.env.push_back(e);
  }
  if (p.env.empty()) p.env = {kDefaultPath};
  p.cwd = run.value("WorkingDir", "");
  if (p.cwd.empty()) p.cwd = "/";
  return p;
}

std::string ExpectBundleRunsConfiguration(const std::string& bundle,
                                          const std::string& config_bytes,
                                          const std::string& runc_id) {
  const WantedProcess want = WantedFromConfiguration(config_bytes);
  EXPECT_EQ(want.user, ProbeFacts::kUser) << "the image must run as the probe account";

  const nlohmann::json spec = nlohmann::json::parse(ReadFileForTest(bundle + "/config.json"));
  const nlohmann::json& process = spec.at("process");
  EXPECT_EQ(process.at("user").at("uid"), ProbeFacts::kUid);
  EXPECT_EQ(process.at("user").at("gid"), ProbeFacts::kGid);
  // A missing additionalGids reads as an empty list and fails the comparison instead of throwing.
  // The order counts too: 29, then 44.
  EXPECT_THAT(process.at("user").value("additionalGids", std::vector<uint32_t>{}),
              ElementsAreArray(ProbeFacts::kAdditionalGids));
  EXPECT_EQ(Texts(process.value("args", nlohmann::json())), want.args);
  EXPECT_EQ(Texts(process.value("env", nlohmann::json())), want.env);
  EXPECT_EQ(process.value("cwd", ""), want.cwd);

  RunResult ran = RunBundle(bundle, runc_id);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Output of a failed run may be cut short, and parsing it would only add misleading failures.
  if (ran.status != 0) return ran.out;
  const Printed printed = ParsePrinted(ran.out);
  EXPECT_EQ(printed.id, ProbeFacts::kIdLine);
  EXPECT_EQ(printed.pwd, want.cwd);
  EXPECT_THAT(printed.args, ElementsAreArray(want.args));
  // runc adds HOME from the account when the environment has none.
  std::vector<std::string> env = want.env;
  bool has_home = false;
  for (const auto& e : env) has_home |= e.starts_with("HOME=");
  // Appended last because the comparison is ordered: with the default environment the probe must
  // print PATH, then HOME=/home/app.
  if (!has_home) env.push_back(std::string("HOME=") + ProbeFacts::kHome);
  EXPECT_THAT(printed.env, ElementsAreArray(env));
  return ran.out;
}

}  // namespace ferrobake::testing
