#pragma once

#include <string>

#include "model.h"

namespace protoc_gen_norla {

// The test-only .pb.crosscheck.h/.cc of a file: conversions between the
// records and libprotobuf messages, and the file's registration function.
std::string crosscheck_header(const FileModel& m);
std::string crosscheck_source(const FileModel& m);

}  // namespace protoc_gen_norla
