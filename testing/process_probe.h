// An image whose command reports the process runc gave it, and the check of
// a bundle against the image's own configuration.
//
// The probe layer is a busybox tree with the account "app" (uid 1000, gid
// 1000, member of audio and video).  An image that runs ProbeScript() through
// /bin/sh -c prints its account (`id`), its working directory, and the
// environment and argument list of pid 1 exactly as runc passed them.
//
// What the bundle must run is taken from a full parse of the configuration
// (nlohmann's DOM), never from the tool's bounded reader, so a reader that
// drops or swallows a member cannot agree with itself.
//
// Thread safety: pure functions, safe from any thread.

#ifndef FERROBAKE_TESTING_PROCESS_PROBE_H_
#define FERROBAKE_TESTING_PROCESS_PROBE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ferrobake::testing {

struct ProbeFacts {
  static constexpr char kUser[] = "app";
  static constexpr uint32_t kUid = 1000;
  static constexpr uint32_t kGid = 1000;
  static constexpr uint32_t kAdditionalGids[] = {29, 44};
  static constexpr char kIdLine[] = "uid=1000(app) gid=1000(app) groups=29(audio),44(video)";
  static constexpr char kHome[] = "/home/app";
  // Directories of the layer a working directory may name.
  static constexpr char kHomeDir[] = "/home/app";
  static constexpr char kWorkDir[] = "/srv/work";
};

// The probe layer as an uncompressed tar.
std::string ProbeLayerTar();

// The shell script the image runs as /bin/sh -c ProbeScript() [args...].
const char* ProbeScript();

// The process a run configuration asks for, by the tool's rules: entry point
// then command; the environment without empty entries, or the default PATH
// when there is none; the working directory, or "/".
struct WantedProcess {
  std::string user;  // as written ("User")
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
};

// From an image configuration's bytes (its "config" member).
WantedProcess WantedFromConfiguration(const std::string& config_bytes);

// Checks bundle/config.json (a full parse) against the configuration's
// process and the probe account, then runs the bundle under runc as
// runc_id and checks what the probe printed.  Failures go to the calling
// test; returns what the probe printed.
std::string ExpectBundleRunsConfiguration(const std::string& bundle,
                                          const std::string& config_bytes,
                                          const std::string& runc_id);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_PROCESS_PROBE_H_
