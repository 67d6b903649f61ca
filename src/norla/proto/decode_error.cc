/*
 * Joins the prefix, the context pairs in the order they were pushed, and the description last.
 */
#include "norla/proto/decode_error.h"

namespace norla::proto {

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

}  // namespace norla::proto
