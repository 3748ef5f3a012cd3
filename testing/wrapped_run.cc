/*
 * Runs the tool, or a bundle it made, under a shell that records the namespace's mount table
 * before the namespace disappears. WrappedRun's constructor starts the shell, ToolPid and
 * WaitForErr poll it while it runs, and Finish waits and loads the recorded table.
 * ExpectNothingLeft checks that table and the temporary directory, so it belongs after Finish.
 * RunBundle does the same in one blocking call and sends its table to standard error, from which
 * MountinfoAfter cuts it.
 */
#include "testing/wrapped_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/private_daemon.h"
#include "testing/status_matchers.h"
#include "testing/tool_output.h"

extern char** environ;

namespace ferrobake::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The mount table's copy gets a directory of its own: inside tmpdir_ it would count as something
// the tool left behind.
WrappedRun::WrappedRun(const std::string& archive, const std::string& output_dir,
                       const WrappedRunOptions& options)
    : tmpdir_(MakeTempDir("ferrobake-run-tmp")),
      mountinfo_path_(MakeTempDir("ferrobake-run-mi") + "/mountinfo") {
  RunOptions run;
  // After -c and the script, the shell takes the next arguments as $0, $1 and $2: the tool, the
  // archive and the output directory. The tool's status is kept in s because cat overwrites $?.
  run.args = {"-c",
              options.before +
                  "\n\"$0\" \"$@\"; s=$?; cat /proc/self/mountinfo > \"$FB_MOUNTINFO\"; exit $s",
              ToolPath(), archive, output_dir};
  run.env = EnvWithTmpdir(tmpdir_);
  run.env->push_back("FB_MOUNTINFO=" + mountinfo_path_);
  run.env->insert(run.env->end(), options.env.begin(), options.env.end());
  run.cwd = options.cwd;
  run.run_containerd =
      options.run_containerd.empty() ? PrivateDaemon::Shared().dir() : options.run_containerd;
  run.timeout = std::chrono::minutes(3);
  auto started = StartProcess("/bin/sh", run);
  if (!started) {
    ADD_FAILURE() << "could not start the tool: " << started.error().text();
    return;
  }
  shell_ = std::move(*started);
}

pid_t WrappedRun::ToolPid() const {
  if (!shell_) return -1;
  const std::string children = "/proc/" + std::to_string(shell_->pid()) + "/task/" +
                               std::to_string(shell_->pid()) + "/children";
  for (auto end = steady_clock::now() + seconds(10); steady_clock::now() < end;) {
    // Gone with the shell: then nothing is read and the loop runs out.
    std::ifstream in(children);
    pid_t pid = -1;
    if (in >> pid) return pid;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return -1;
}

bool WrappedRun::WaitForErr(const std::string& text, steady_clock::duration limit) const {
  if (!shell_) return false;
  // Searches all the text gathered so far each time, so a match split over several reads is still
  // found. A limit of zero returns false without looking.
  for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
    if (shell_->ErrSoFar().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

// Call once: a second Wait is an error and fails the test. Without a started shell the result is
// the default one, with status -1.
RunResult WrappedRun::Finish() {
  if (!shell_) return {};
  auto result = shell_->Wait();
  EXPECT_OK(result);
  if (!result) return {};
  EXPECT_FALSE(result->timed_out) << result->err;
  EXPECT_EQ(result->out, "") << "the tool must never write to standard output";
  // Read only after Wait, because the shell writes this file after the tool has exited.
  mountinfo_ = ReadFileForTest(mountinfo_path_);
  return *result;
}

// Before Finish the recorded table is empty, and the mount check would pass without proving
// anything.
void ExpectNothingLeft(const WrappedRun& run) {
  EXPECT_THAT(run.mountinfo(), ::testing::Not(::testing::HasSubstr(run.tmpdir())))
      << "a temporary mount was left";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(run.tmpdir())) left.push_back(e.path());
  EXPECT_THAT(left, ::testing::IsEmpty()) << "the temporary location must be empty afterwards";
}

std::vector<std::string> EnvWithTmpdir(const std::string& tmpdir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("TMPDIR=")) continue;
    env.push_back(entry);
  }
  env.push_back("TMPDIR=" + tmpdir);
  return env;
}

RunResult RunBundle(const std::string& bundle, const std::string& runc_id,
                    const std::string& cwd) {
  RunOptions options;
  // In the script $1 is the bundle, $2 a fresh runc state directory and $3 the container id. A
  // failed mount.sh exits with 90 before any table is printed. A failed unmount wins over runc's
  // status: runc's 3 with u=1 gives 91.
  options.args = {"-c",
                  "sh \"$1\"/mount.sh || exit 90\n"
                  "runc --root \"$2\" run --bundle \"$1\" \"$3\" </dev/null; s=$?\n"
                  "umount \"$1\"/rootfs; u=$?\n"
                  "runc --root \"$2\" delete -f \"$3\" >/dev/null 2>&1\n"
                  "echo '--- mountinfo' >&2; cat /proc/self/mountinfo >&2\n"
                  "[ $u -eq 0 ] || exit 91\n"
                  "exit $s",
                  "sh",
                  bundle,
                  MakeTempDir("ferrobake-runc-root"),
                  runc_id};
  options.cwd = cwd;
  options.run_containerd = PrivateDaemon::Shared().dir();
  options.timeout = std::chrono::minutes(1);
  auto ran = RunProcess("/bin/sh", options);
  EXPECT_OK(ran);
  return ran ? *ran : RunResult{};
}

std::string MountinfoAfter(const RunResult& ran) {
  size_t at = ran.err.find("--- mountinfo\n");
  // The marker line itself is kept in the returned text.
  return at == std::string::npos ? "" : ran.err.substr(at);
}

}  // namespace ferrobake::testing
