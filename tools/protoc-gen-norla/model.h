#pragma once

// What the generator knows about one file before it writes anything: its
// messages in definition order (a message after everything it holds by
// value), and for every field its C++ shape and codec.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "names.h"

namespace protoc_gen_norla {

enum class Shape {
  Plain,     // implicit presence: skipped on the wire when default
  Optional,  // explicit presence scalar: std::optional<T>
  Message,   // singular message: std::optional<T> or Box<T>
  Repeated,  // strings, bytes and messages: one key per element
  Packed,    // numeric lists: written packed, read either way
  Map,       // std::map<K, V>, written as entry messages
  OneofAlt,  // one alternative of a std::variant
};

struct FieldModel {
  const pb::FieldDescriptor* fd = nullptr;
  Shape shape = Shape::Plain;
  std::string member;       // C++ member (for a oneof alternative: the accessor stem)
  std::string context;      // name in decode errors (the oneof's name for alternatives)
  std::string elem_type;    // C++ type of one value
  std::string codec;        // codec type of one value
  bool is_message = false;  // the value is a message
  bool is_enum = false;
  bool boxed = false;       // the value is held in a Box (recursive type)
  std::uint32_t key = 0;    // wire key of the field (packed lists: length-delimited key)
  // Oneof alternatives: the variant member and the alternative's index (1-based).
  std::string oneof_member;
  int variant_index = 0;
  // Maps.
  std::string key_type, key_codec, value_type, value_codec;
  bool value_is_message = false, value_is_enum = false;
  const pb::FieldDescriptor* key_fd = nullptr;
  const pb::FieldDescriptor* value_fd = nullptr;
};

struct OneofModel {
  const pb::OneofDescriptor* od = nullptr;
  std::string member;     // the variant member
  std::string case_enum;  // "MessageCase"
  std::vector<FieldModel*> alternatives;
};

struct MessageModel {
  const pb::Descriptor* d = nullptr;
  std::string name;            // flattened C++ name
  std::vector<FieldModel> fields;  // declaration order
  std::vector<OneofModel> oneofs;
  std::vector<const FieldModel*> by_number;  // ascending field number
};

struct FileModel {
  const pb::FileDescriptor* file = nullptr;
  std::vector<MessageModel> messages;  // definition order
  std::vector<const pb::EnumDescriptor*> enums;
};

// Builds the model; false with `error` for what the generator does not support.
bool build_model(const pb::FileDescriptor* file, FileModel& out, std::string& error);

// The C++ spelling of a scalar kind ("::norla::proto::Scalar::Int32"), of a
// field value's type and of its codec.
std::string value_cpp_type(const pb::FieldDescriptor* fd);
std::string value_codec(const pb::FieldDescriptor* fd);
bool is_numeric(const pb::FieldDescriptor* fd);

}  // namespace protoc_gen_norla
