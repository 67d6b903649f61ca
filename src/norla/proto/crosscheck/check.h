#pragma once

// Checks our generated codec against stock libprotobuf for every message
// type of the registered files. Test-only.

#include <cstdint>
#include <string>
#include <vector>

#include "norla/proto/crosscheck/registry.h"

namespace norla::proto::crosscheck {

struct CheckOptions {
  int rounds = 150;        // random messages per type
  int depth = 4;           // nesting of the random messages
  std::uint64_t seed = 0x6e6f726c61;
};

// For each message type of every file the registry covers, in the file
// descriptor set at `descriptor_set_path` (written with --include_imports):
// random valid messages serialized by libprotobuf decode with ours to the
// same message; ours encode to bytes that libprotobuf parses to the same
// message, whose length is encoded_len(), and that equal libprotobuf's own
// bytes where no map makes the order free; our encoding decodes back to an
// equal record. Also fails for a message type of a covered file that has no
// converter. Yields one text per failure; empty means all passed.
std::vector<std::string> check_all_messages(const std::string& descriptor_set_path,
                                            const Registry& registry,
                                            const CheckOptions& options = {});

}  // namespace norla::proto::crosscheck
