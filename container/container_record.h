// The daemon's container record as the client assembles and reads it: what
// the container is (id, image, runtime), its runtime configuration packed as
// an Any message, and the snapshot that holds its root filesystem.
//
// Plain value; safe to copy between threads.

#ifndef FERROBAKE_CONTAINER_CONTAINER_RECORD_H_
#define FERROBAKE_CONTAINER_CONTAINER_RECORD_H_

#include <google/protobuf/any.pb.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "daemon/timestamp.h"

namespace ferrobake {

struct ContainerRecord {
  struct Runtime {
    std::string name;
    std::optional<google::protobuf::Any> options;
  };

  std::string id;
  std::map<std::string, std::string> labels;
  std::string image;  // the image record's name
  Runtime runtime;
  std::optional<google::protobuf::Any> spec;  // the runtime configuration
  std::string snapshotter;
  std::string snapshot_key;
  // Absent means the zero time; the daemon sets both when it stores the record.
  RecordTime created_at;
  RecordTime updated_at;
  std::map<std::string, google::protobuf::Any> extensions;
};

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_CONTAINER_RECORD_H_
