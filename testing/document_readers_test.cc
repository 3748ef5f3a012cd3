// Every document the tool reads, checked against an independent reading: for
// each object a reader takes fields from, a member no field names is put at
// every place among the members (first, between each pair, last) holding
// each kind of JSON value.  What the bounded reader keeps must equal what a
// full parse of the same text keeps (testing/full_parse.h), and the record
// decoded must be the one decoded without the extra member.
//
// A text member no field named once made the reader drop the member after
// it, so that an image built with `"Hostname": "", ... "User": "app"` ran as
// root: the base documents here name every field, so each insertion stands
// right before a member that counts.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "container/runtime_spec.h"
#include "daemon/json_reader.h"
#include "import/archive_files.h"
#include "testing/full_parse.h"
#include "testing/status_matchers.h"
#include "testing/tool_runner.h"
#include "unpack/documents.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::FullParse;
using ::ferrobake::testing::FullParseKept;

constexpr char kUnusedKey[] = "unusedMember";

// The values an unused member holds.
const std::vector<std::pair<const char*, JsonValue>>& UnusedValues() {
  static const auto* values = new std::vector<std::pair<const char*, JsonValue>>{
      {"text", "some text"},
      {"empty text", ""},
      {"number", 42},
      {"true", true},
      {"false", false},
      {"null", nullptr},
      {"list of texts", JsonValue::array({"a", "b"})},
      {"object", JsonValue::parse(R"({"k":1})")},
      {"nested object with texts", JsonValue::parse(R"({"a":{"b":"c","d":""},"e":"f"})")},
  };
  return *values;
}

struct DocumentKind {
  const char* name;
  const JsonShape* shape;
  const char* base;  // names every field the reader takes
  // The record a text decodes to, in a form that compares whole; the
  // failure's text when it does not decode.
  std::function<std::string(const std::string&)> record;
};

std::string OrError(const Status& s, const std::string& ok) {
  return s ? ok : "error: " + s.error().text();
}

const char kDescriptor[] =
    R"({"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
    R"("digest":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("size":1234,"urls":["https://example.com/a"],)"
    R"("annotations":{"org.opencontainers.image.ref.name":"1.0"},)"
    R"("platform":{"architecture":"amd64","os":"linux","os.version":"10.0",)"
    R"("os.features":["sse4"],"variant":"v2"}})";

std::vector<DocumentKind> Kinds() {
  static const std::string index = std::string(R"({"schemaVersion":2,)") +
                                   R"("mediaType":"application/vnd.oci.image.index.v1+json",)" +
                                   R"("manifests":[)" + kDescriptor + "," + kDescriptor + "]," +
                                   R"("annotations":{"a":"b","c":"d"}})";
  static const std::string manifest =
      std::string(
          R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)") +
      R"("config":)" + kDescriptor + R"(,"layers":[)" + kDescriptor + "," + kDescriptor + "]," +
      R"("annotations":{"a":"b"}})";
  return {
      {"oci-layout", &ImageLayoutShape(), R"({"imageLayoutVersion":"1.0.0"})",
       [](const std::string& text) {
         ImageLayout layout;
         return OrError(DecodeImageLayout(text, layout), layout.version);
       }},
      {"manifest.json", &DockerImageListShape(),
       R"([{"Config":"blobs/sha256/c","RepoTags":["a:1","b:2"],"Layers":["1.tar","2.tar"]},)"
       R"({"Config":"d.json","RepoTags":[],"Layers":["3.tar"]}])",
       [](const std::string& text) {
         auto list = DecodeDockerImageList(text);
         if (!list) return "error: " + list.error().text();
         std::string out;
         for (const DockerImageEntry& e : list->value_or(std::vector<DockerImageEntry>{})) {
           out += JsonValue{{"c", e.config}, {"t", e.repo_tags}, {"l", e.layers}}.dump();
         }
         return out;
       }},
      {"index", &IndexShape(), index.c_str(),
       [](const std::string& text) {
         auto r = ParseIndex(text);
         return r ? EncodeIndex(*r) : "error: " + r.error().text();
       }},
      {"manifest", &ManifestShape(), manifest.c_str(),
       [](const std::string& text) {
         auto r = ParseManifest(text);
         return r ? EncodeManifest(*r) : "error: " + r.error().text();
       }},
      {"image config", &ImageShape(),
       R"({"created":"2027-01-04T10:00:00.5+01:00","author":"someone","architecture":"amd64",)"
       R"("os":"linux","config":{"User":"app:staff","ExposedPorts":{"80/tcp":{},"53/udp":{}},)"
       R"("Env":["PATH=/bin","A=1"],"Entrypoint":["/bin/sh","-c"],"Cmd":["id"],)"
       R"("Volumes":{"/data":{}},"WorkingDir":"/work","Labels":{"l":"v","m":"w"},)"
       R"("StopSignal":"SIGTERM"},"rootfs":{"type":"layers","diff_ids":["sha256:1","sha256:2"]},)"
       R"("history":[{"created":"2027-01-04T09:00:00Z","created_by":"COPY . /","author":"a",)"
       R"("comment":"c","empty_layer":true},{"created_by":"USER app"}]})",
       [](const std::string& text) {
         auto r = ParseImage(text);
         if (!r) return "error: " + r.error().text();
         const Image& i = *r;
         JsonValue history = JsonValue::array();
         for (const History& h : i.history) {
           history.push_back({h.created ? h.created->unix_seconds : -1, h.created_by, h.author,
                              h.comment, h.empty_layer});
         }
         return JsonValue{i.created ? i.created->unix_seconds : -1,
                          i.created ? i.created->nanos : -1,
                          i.author,
                          i.architecture,
                          i.os,
                          i.config.user,
                          i.config.exposed_ports,
                          i.config.env,
                          i.config.entrypoint,
                          i.config.cmd,
                          i.config.volumes,
                          i.config.working_dir,
                          i.config.labels,
                          i.config.stop_signal,
                          i.rootfs.type,
                          i.rootfs.diff_ids,
                          history}
             .dump();
       }},
      {"runtime spec", &oci::SpecShape(),
       R"({"ociVersion":"1.0.2","process":{"terminal":false,"user":{"uid":1000,"gid":1000,)"
       R"("additionalGids":[10,20]},"args":["/bin/sh","-c","id"],"env":["PATH=/bin"],"cwd":"/w",)"
       R"("capabilities":{"bounding":["CAP_CHOWN"],"effective":["CAP_CHOWN"]},)"
       R"("rlimits":[{"type":"RLIMIT_NOFILE","hard":1024,"soft":1024}],"noNewPrivileges":true},)"
       R"("root":{"path":"rootfs","readonly":false},"hostname":"h",)"
       R"("mounts":[{"destination":"/proc","type":"proc","source":"proc","options":["nosuid"]}],)"
       R"("linux":{"resources":{"devices":[{"allow":false,"access":"rwm"}]},)"
       R"("namespaces":[{"type":"pid"},{"type":"mount"}],"maskedPaths":["/proc/kcore"],)"
       R"("readonlyPaths":["/proc/sys"]},"annotations":{"k":"v"}})",
       [](const std::string& text) {
         auto r = oci::UnmarshalSpec(text);
         if (!r) return "error: " + r.error().text();
         auto out = oci::MarshalSpec(*r);
         return out ? *out : "error: " + out.error().text();
       }},
  };
}

struct Counts {
  int cases = 0;
  int failures = 0;
};

// Puts the unused member at every place of every object under node that the
// shape reads, checking each whole text; root is the document being varied.
void VaryObjects(JsonValue& root, JsonValue& node, const JsonShape& shape, const DocumentKind& kind,
                 const std::string& base_record, const std::string& where, Counts& counts) {
  using Kind = JsonShape::Kind;
  if (node.is_array() && (shape.kind() == Kind::kArray || shape.kind() == Kind::kAny)) {
    const JsonShape& element = shape.kind() == Kind::kAny ? shape : *shape.element();
    for (size_t i = 0; i < node.size(); ++i) {
      VaryObjects(root, node[i], element, kind, base_record, where + "[" + std::to_string(i) + "]",
                  counts);
    }
    return;
  }
  if (!node.is_object()) return;
  const bool record = shape.kind() == Kind::kObject;
  if (!record && shape.kind() != Kind::kMap) return;
  if (record) {
    ASSERT_LT(shape.FieldIndex(kUnusedKey), 0) << "the unused key names a field";
  }
  using Members = std::vector<JsonValue::object_t::value_type>;
  const JsonValue original = node;
  const size_t count = original.size();
  for (size_t place = 0; place <= count; ++place) {
    for (const auto& [type, value] : UnusedValues()) {
      JsonValue varied = JsonValue::object();
      auto& out = varied.get_ref<JsonValue::object_t&>();
      size_t i = 0;
      for (const auto& member : original.items()) {
        if (i++ == place) out.Members::emplace_back(kUnusedKey, value);
        out.Members::emplace_back(member.key(), member.value());
      }
      if (place == count) out.Members::emplace_back(kUnusedKey, value);
      node = std::move(varied);
      const std::string text = root.dump();
      node = original;
      ++counts.cases;
      const std::string label = std::string(kind.name) + " " + (where.empty() ? "root" : where) +
                                ", place " + std::to_string(place) + ", " + type;
      auto kept = ReadJson(text, *kind.shape, {.replace_invalid_utf8 = true});
      FullParse full = FullParseKept(text, *kind.shape);
      bool ok = kept.has_value() && full.outcome == FullParse::Outcome::kKept &&
                kept->dump() == full.kept.dump();
      // A member of a map is part of what the reader keeps; in a record it
      // changes nothing.
      if (ok && record) ok = kind.record(text) == base_record;
      if (!ok) {
        ++counts.failures;
        ADD_FAILURE() << label << "\n  text:  " << text
                      << "\n  kept:  " << (kept ? kept->dump() : "error " + kept.error().reason)
                      << "\n  full:  " << full.kept.dump() << "\n  record: " << kind.record(text)
                      << "\n  base:   " << base_record;
      }
    }
  }
  for (auto& member : node.get_ref<JsonValue::object_t&>()) {
    const JsonShape* value_shape = nullptr;
    if (record) {
      const int field = shape.FieldIndex(member.first);
      if (field >= 0) value_shape = shape.field(field).shape;
    } else {
      value_shape = shape.element();
    }
    if (value_shape != nullptr) {
      VaryObjects(root, member.second, *value_shape, kind, base_record, where + "." + member.first,
                  counts);
    }
  }
}

TEST(DocumentReadersTest, UnusedMembersChangeNothingAnywhere) {
  Counts all;
  for (const DocumentKind& kind : Kinds()) {
    JsonValue root = JsonValue::parse(kind.base);
    const std::string base_record = kind.record(kind.base);
    ASSERT_FALSE(base_record.starts_with("error: ")) << kind.name << ": " << base_record;
    Counts counts;
    VaryObjects(root, root, *kind.shape, kind, base_record, "", counts);
    std::printf("%-14s %5d cases, %d failed\n", kind.name, counts.cases, counts.failures);
    all.cases += counts.cases;
    all.failures += counts.failures;
  }
  std::printf("%-14s %5d cases, %d failed\n", "all", all.cases, all.failures);
}

// The base documents themselves, and texts that differ from them in how they
// name fields: both readings agree on what is kept, and on refusing.
TEST(DocumentReadersTest, AgreesWithFullParseOnNamingAndRepeats) {
  struct Case {
    const char* kind;
    std::string text;
    FullParse::Outcome outcome;
    std::string where;  // for kNamedTwice
  };
  const Case cases[] = {
      {"image config", R"({"CONFIG":{"user":"app","USER":"0"}})", FullParse::Outcome::kNamedTwice,
       ".CONFIG.User"},
      {"image config", R"({"config":{"User":"app"},"Config":null})",
       FullParse::Outcome::kNamedTwice, ".config"},
      {"image config",
       "{\"config\":{\"User\":\"app\",\"U\xc5\xbf"
       "er\":\"0\"}}",
       FullParse::Outcome::kKept, ""},
      {"index", R"({"manifests":[{"annotations":{"a":"1","a":"2"}}]})",
       FullParse::Outcome::kNamedTwice, ".manifests[0].annotations.a"},
      {"manifest.json", R"([{"Config":"a"},{"Config":"b","RepoTags":[],"repotags":["x:1"]}])",
       FullParse::Outcome::kNamedTwice, "[1].RepoTags"},
      {"runtime spec", R"({"process":{"env":[],"Env":["LD_PRELOAD=/x"]}})",
       FullParse::Outcome::kNamedTwice, ".process.env"},
      {"manifest", R"({"x":)" + std::string(1001, '[') + std::string(1001, ']') + "}",
       FullParse::Outcome::kTooDeep, ""},
  };
  const std::vector<DocumentKind> kinds = Kinds();
  for (const Case& c : cases) {
    const DocumentKind* kind = nullptr;
    for (const DocumentKind& k : kinds) {
      if (std::string(k.name) == c.kind) kind = &k;
    }
    ASSERT_NE(kind, nullptr) << c.kind;
    FullParse full = FullParseKept(c.text, *kind->shape);
    auto kept = ReadJson(c.text, *kind->shape);
    EXPECT_EQ(full.outcome, c.outcome) << c.text;
    switch (c.outcome) {
      case FullParse::Outcome::kKept:
        ASSERT_TRUE(kept) << c.text << ": " << kept.error().reason;
        EXPECT_EQ(kept->dump(), full.kept.dump()) << c.text;
        break;
      case FullParse::Outcome::kNamedTwice:
        ASSERT_FALSE(kept) << c.text;
        EXPECT_EQ(kept.error().kind, JsonReadError::Kind::kDuplicate) << c.text;
        EXPECT_EQ(kept.error().path, c.where) << c.text;
        EXPECT_EQ(full.where, c.where) << c.text;
        EXPECT_TRUE(kind->record(c.text).starts_with("error: ")) << c.text;
        break;
      default:
        ASSERT_FALSE(kept) << c.text;
        EXPECT_EQ(kept.error().kind, JsonReadError::Kind::kTooDeep) << c.text;
    }
  }
}

// Whether a text is a JSON document at all, asked of a reader that shares
// no code with ours: Python's.  The JSON library under both our reader and
// the full parse once took a NUL byte for the end of the text, so that
// anything after it went unread; a second library is the oracle for what the
// first one's quirks would hide.  Where Python is more lenient than the JSON
// grammar (NaN, Infinity, a number past the double range, a lone surrogate),
// ours refuses and the case says so; a byte-order mark before the document,
// which Python refuses in a decoded text, ours skips (it is no part of the
// document and changes no value).
TEST(DocumentReadersTest, RefusesWhatPythonRefuses) {
  struct Case {
    std::string text;
    bool python_lenient = false;  // Python reads it, the grammar does not allow it
    bool ours_lenient = false;    // ours reads it, Python does not
  };
  const Case cases[] = {
      {std::string("{\"a\":1}\0{\"b\":2}", 15)},
      {std::string("{\"a\":\"x\0y\"}", 11)},
      {std::string("5\0", 2)},
      {"{\"a\":1} {\"b\":2}"},
      {"{\"a\":1}x"},
      {"\xef\xbb\xbf{\"a\":1}", false, true},
      {"{\"a\":01}"},
      {"{\"a\":1,}"},
      {"[1,]"},
      {"{'a':1}"},
      {"{\"a\":\"\t\"}"},
      {"{\"a\":\"\\ud800\"}", true},
      {"{\"a\":\"\\x41\"}"},
      {"{\"a\":1e400}", true},
      {"{\"a\":NaN}", true},
      {"{\"a\":-Infinity}", true},
      {" {\"a\":[1,2,{\"b\":null}]} \n"},
      {"{\"a\":\"\\u00e9\",\"b\":-0.5e-3,\"c\":true}"},
      {"\"just a text\""},
      {""},
      {"   "},
  };
  std::string script =
      "import sys, json\n"
      "for line in sys.stdin.read().split():\n"
      "    try:\n"
      "        json.loads(bytes.fromhex(line).decode('utf-8', 'strict'))\n"
      "        print('reads')\n"
      "    except Exception:\n"
      "        print('refuses')\n";
  testing::RunOptions options;
  options.args = {"-c", script};
  for (const Case& c : cases) {
    options.stdin_data += c.text.empty() ? "-" : "";
    for (unsigned char byte : c.text) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", byte);
      options.stdin_data += hex;
    }
    options.stdin_data += "\n";
  }
  auto ran = testing::RunProcess("python3", options);
  ASSERT_OK(ran);
  ASSERT_EQ(ran->status, 0) << ran->err;
  std::vector<std::string> python;
  for (size_t at = 0, end; at < ran->out.size(); at = end + 1) {
    end = ran->out.find('\n', at);
    python.push_back(ran->out.substr(at, end - at));
  }
  ASSERT_EQ(python.size(), std::size(cases));
  const JsonShape any = JsonShape::Any();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(Quote(c.text));
    const bool ours = ReadJson(c.text, any).has_value();
    if (c.python_lenient) {
      EXPECT_EQ(python[i], "reads");
      EXPECT_FALSE(ours);
    } else if (c.ours_lenient) {
      EXPECT_EQ(python[i], "refuses");
      EXPECT_TRUE(ours);
    } else {
      EXPECT_EQ(ours ? "reads" : "refuses", python[i]);
    }
  }
}

}  // namespace
}  // namespace ferrobake
