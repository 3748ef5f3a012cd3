// Fuzz harness for what the tool makes of the snapshot mounts the daemon
// answers with: the mount calls planned for them, the overlay's lower
// directories made relative to their common parent, and the line of
// mount.sh that mounts them.
//
// Input: lines "TYPE", "SOURCE", "ROOTFS" (the target the script names),
// then one option per line.  An option line "lowerdir*N=BASE" (N up to 999)
// stands for "lowerdir=" with N directories "BASE<i>/fs", highest first, as
// the daemon names an overlay's layers, so that short inputs reach the
// page-sized option lists that need compacting.
//
// Properties: compacting keeps every lower directory (the working directory
// joined with each relative one, never empty nor starting with "/", gives it
// back, in order), leaves a list with "\" escapes alone, and
// only moves the "lowerdir=" option to the end; a planned call carries less
// than a page of data (the kernel ends the page with a NUL), and an overlay
// that needs compacting is planned from the working directory whenever its
// compacted options fit; the script line, read by the shell's quoting rules,
// is exactly the words of one mount command (inside "(cd DIR && ... )" when
// compacted, DIR named from "./" when relative) whose type, source, target
// and options are the record's, with nothing of the record outside quotes
// that the shell would read as syntax.  The parameters that the temporary
// mount gives the kernel's context calls keep the record's options: flags,
// source, then data in order, a long lower-directory list split into layers
// that join back into it.  (A record holding a NUL byte gets no
// script line: the bundle writer refuses it.)

#include <sys/mount.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/detached_mount.h"
#include "container/mount_plan.h"
#include "daemon/mount.h"
#include "ferrobake/bundle_writer.h"
#include "fuzz/fuzz_check.h"

namespace fb = ferrobake;
using fb::fuzzing::AsText;
using fb::fuzzing::SplitAt;

namespace {

// What "$OLDPWD" reads as in a parsed word, and the mark of an operator,
// which a quoted word of the same text does not carry.
constexpr std::string_view kOldPwd = "\x01OLDPWD\x01";
constexpr char kOperator = '\x02';

std::string Expand(const std::string& option) {
  constexpr std::string_view kRepeat = "lowerdir*";
  if (!option.starts_with(kRepeat)) return option;
  size_t eq = option.find('=');
  if (eq == std::string::npos || eq == kRepeat.size() || eq > kRepeat.size() + 3) return option;
  int n = 0;
  for (size_t i = kRepeat.size(); i < eq; ++i) {
    if (option[i] < '0' || option[i] > '9') return option;
    n = n * 10 + (option[i] - '0');
  }
  const std::string base = option.substr(eq + 1);
  std::string out = "lowerdir=";
  for (int i = n; i >= 1; --i) {
    out += base + std::to_string(i) + "/fs";
    if (i > 1) out += ':';
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Reads one command line as the shell would split it into words, for the
// quoting the script uses: bare words of plain characters, '...' (nothing
// special inside), "..." holding only $OLDPWD, and the operators "(", ")"
// and "&&" as words of their own (marked kOperator).  Any other character
// outside quotes is syntax the script must never produce, and a NUL byte is
// one the shell drops: the reading fails.
std::optional<std::vector<std::string>> ShellWords(std::string_view line, std::string& why) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      end_word();
    } else if (c == '\0') {
      why = "a NUL byte";
      return std::nullopt;
    } else if (c == '(' || c == ')') {
      end_word();
      words.push_back(std::string(1, kOperator) + c);
    } else if (c == '&' && i + 1 < line.size() && line[i + 1] == '&') {
      end_word();
      words.push_back(std::string(1, kOperator) + "&&");
      ++i;
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) {
        why = "unterminated quote";
        return std::nullopt;
      }
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) {
        why = "backslash at the end";
        return std::nullopt;
      }
      word += line[++i];
      in_word = true;
    } else if (c == '"') {
      constexpr std::string_view kQuoted = "\"$OLDPWD\"";
      if (line.substr(i, kQuoted.size()) != kQuoted) {
        why = "double quotes around something other than $OLDPWD";
        return std::nullopt;
      }
      word.append(kOldPwd);
      in_word = true;
      i += kQuoted.size() - 1;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./,=:+@%").find(c) != std::string_view::npos) {
      word += c;
      in_word = true;
    } else {
      why = "unquoted " + std::to_string(static_cast<unsigned char>(c));
      return std::nullopt;
    }
  }
  end_word();
  return words;
}

void CheckCompacted(const std::vector<std::string>& options, const fb::CompactedOptions& out) {
  if (out.workdir.empty()) {
    FUZZ_CHECK(out.options == options, "options changed without a working directory");
    return;
  }
  FUZZ_CHECK(out.workdir.ends_with('/') && out.workdir != "/", out.workdir);
  size_t first = 0;
  while (first < options.size() && !options[first].starts_with("lowerdir=")) ++first;
  FUZZ_CHECK(first < options.size(), "compacted without a lowerdir option");
  std::vector<std::string> rest = options;
  rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(first));
  FUZZ_CHECK(!out.options.empty() && out.options.back().starts_with("lowerdir="),
             "the lowerdir option is not last");
  FUZZ_CHECK(std::vector<std::string>(out.options.begin(), out.options.end() - 1) == rest,
             "options other than lowerdir changed");
  const std::vector<std::string> dirs = SplitAt(std::string_view(options[first]).substr(9), ":");
  const std::vector<std::string> relative =
      SplitAt(std::string_view(out.options.back()).substr(9), ":");
  FUZZ_CHECK(dirs.size() == relative.size(), out.options.back());
  FUZZ_CHECK(options[first].find('\\') == std::string::npos,
             "a list with escapes was split: " + options[first]);
  for (size_t i = 0; i < dirs.size(); ++i) {
    // Relative for real: not empty, and not a path from the root.
    FUZZ_CHECK(!relative[i].empty() && !relative[i].starts_with('/') &&
                   out.workdir + relative[i] == dirs[i],
               dirs[i] + " became " + relative[i]);
  }
}

// The parameters the temporary mount gives the kernel's context calls: the
// superblock flags its flags ask for, the source, then the data options in
// order, with an overlay's lower-directory list too long for one value given
// a layer at a time; joined back, those layers give the list (compared as
// text when it holds no escape, which the kernel would undo).
void CheckFsParameters(const fb::Mount& m) {
  const fb::MountFlagsAndData parsed = fb::ParseMountOptions(m.options);
  const std::vector<fb::FsParameter> params = fb::FsParametersFor(m, parsed);
  size_t at = 0;
  const std::pair<unsigned long, const char*> kSuperblockFlags[] = {
      {MS_RDONLY, "ro"}, {MS_SYNCHRONOUS, "sync"}, {MS_DIRSYNC, "dirsync"}, {MS_MANDLOCK, "mand"}};
  for (const auto& [flag, name] : kSuperblockFlags) {
    if (!(parsed.flags & flag)) continue;
    const fb::FsParameter want{name, std::nullopt};
    FUZZ_CHECK(at < params.size() && params[at] == want, name);
    ++at;
  }
  if (!m.source.empty()) {
    const fb::FsParameter want{"source", m.source};
    FUZZ_CHECK(at < params.size() && params[at] == want, m.source);
    ++at;
  }
  // Layers the record gives itself cannot be told from those of a split.
  for (const std::string& d : parsed.data) {
    if (d.starts_with("lowerdir+") || d.starts_with("datadir+")) return;
  }
  std::vector<std::string> rebuilt;
  std::vector<bool> was_split;
  while (at < params.size()) {
    const fb::FsParameter& p = params[at];
    const bool split = p.key == "lowerdir" && p.value == "" && at + 1 < params.size() &&
                       params[at + 1].key == "lowerdir+";
    if (!split) {
      FUZZ_CHECK(p.key != "datadir+", "a data layer before any lower layer");
      rebuilt.push_back(p.key + (p.value ? "=" + *p.value : ""));
      was_split.push_back(false);
      ++at;
      continue;
    }
    FUZZ_CHECK(m.type == "overlay", "layers split for " + m.type);
    ++at;  // the empty list that drops earlier layers
    std::string list;
    std::string_view sep = "";
    bool data = false;
    for (; at < params.size() && (params[at].key == "lowerdir+" || params[at].key == "datadir+");
         ++at) {
      FUZZ_CHECK(params[at].value && !params[at].value->empty(), "an empty layer");
      if (params[at].key == "datadir+" && !data) {
        data = true;
        sep = "::";
      }
      FUZZ_CHECK(data == (params[at].key == "datadir+"), "a lower layer after a data layer");
      list += std::string(sep) + *params[at].value;
      sep = ":";
    }
    rebuilt.push_back("lowerdir=" + list);
    was_split.push_back(true);
  }
  FUZZ_CHECK(rebuilt.size() == parsed.data.size(), "data options lost or added");
  for (size_t i = 0; i < rebuilt.size(); ++i) {
    if (parsed.data[i].find('\\') != std::string::npos) continue;
    FUZZ_CHECK(rebuilt[i] == parsed.data[i], parsed.data[i] + " became " + rebuilt[i]);
    FUZZ_CHECK(!was_split[i] || parsed.data[i].size() - 9 > fb::kMaxFsconfigValue,
               "a short list split: " + parsed.data[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines = SplitAt(AsText(data, size), "\n");
  if (lines.size() < 3) return 0;
  fb::Mount m;
  m.type = lines[0];
  m.source = lines[1];
  const std::string rootfs = lines[2];
  for (size_t i = 3; i < lines.size(); ++i) m.options.push_back(Expand(lines[i]));

  const fb::CompactedOptions compacted = fb::CompactLowerdirs(m.options);
  CheckCompacted(m.options, compacted);

  // Compacting applies to overlays whose options come near a page.
  size_t total = 0;
  for (const std::string& o : m.options) total += o.size();
  const bool compacts =
      m.type == "overlay" && total >= fb::PageSize() - 512 && !compacted.workdir.empty();
  const std::vector<std::string>& options = compacts ? compacted.options : m.options;

  if (fb::MountHelperFor(m.type).empty()) {
    CheckFsParameters(m);
    auto calls = fb::PlanMount(m, "/target");
    // The data is a part of the options, so options that fit fit as data.
    const bool fits = Join(options, ',').size() < fb::PageSize();
    if (!calls) {
      FUZZ_CHECK(calls.error().text() == "mount options is too long", calls.error().text());
      FUZZ_CHECK(!fits, "options of less than a page refused");
    } else {
      for (const fb::MountCall& c : *calls) {
        FUZZ_CHECK(c.data.size() < fb::PageSize(), "a call of a page of data or more");
      }
      if (!calls->empty()) {
        const std::string& workdir = (*calls)[0].workdir;
        FUZZ_CHECK(workdir == (compacts ? compacted.workdir : ""), "working directory " + workdir);
      }
    }
  }

  for (const std::string& field : options) {
    if (field.find('\0') != std::string::npos) return 0;
  }
  if (m.type.find('\0') != std::string::npos || m.source.find('\0') != std::string::npos ||
      rootfs.find('\0') != std::string::npos) {
    return 0;
  }
  const std::string line = fb::MountScriptLine(m, rootfs);
  FUZZ_CHECK(line.ends_with('\n'), line);
  std::string why;
  auto words = ShellWords(std::string_view(line).substr(0, line.size() - 1), why);
  FUZZ_CHECK(words.has_value(), why + " in " + line);
  std::vector<std::string> want;
  std::string target = rootfs.starts_with('-') ? "./" + rootfs : rootfs;
  const std::string open = std::string(1, kOperator) + "(";
  const std::string close = std::string(1, kOperator) + ")";
  const std::string and_then = std::string(1, kOperator) + "&&";
  if (compacts) {
    const std::string dir =
        compacted.workdir.starts_with('/') ? compacted.workdir : "./" + compacted.workdir;
    want = {open, "cd", dir, and_then};
    if (!rootfs.starts_with('/')) target = std::string(kOldPwd) + "/" + target;
  }
  for (const std::string& w :
       {std::string("mount"), std::string("-t"), m.type, m.source, target, std::string("-o")}) {
    want.push_back(w);
  }
  // No options (or only empty ones) leave the flag without a word.
  if (const std::string joined = Join(options, ','); !joined.empty()) want.push_back(joined);
  if (compacts) want.push_back(close);
  FUZZ_CHECK(*words == want, "the shell reads other words from " + line);
  return 0;
}
