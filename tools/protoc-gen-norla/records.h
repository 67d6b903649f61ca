#pragma once

#include <string>

#include "model.h"

namespace protoc_gen_norla {

// The .pb.h and .pb.cc of a file: plain records with their codec.
std::string records_header(const FileModel& m);
std::string records_source(const FileModel& m);

}  // namespace protoc_gen_norla
