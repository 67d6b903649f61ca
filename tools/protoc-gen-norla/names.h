#pragma once

// How schema names become C++ names and the names that decode errors and
// debug text show.

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace protoc_gen_norla {

namespace pb = google::protobuf;

// "OpenFailureReason" -> "OPEN_FAILURE_REASON" (acronyms stay one word:
// "HTTPMethod" -> "HTTP_METHOD").
std::string upper_snake(std::string_view camel);

// "POP_UP" -> "PopUp", "server_hello" -> "ServerHello".
std::string camel_case(std::string_view snake);

// A field or oneof name as decode errors show it: snake case, with the raw
// prefix for Rust keywords ("type" -> "r#type").
std::string context_name(std::string_view name);

// Appends '_' to C++ keywords and to names of the generated members.
std::string cpp_member_name(std::string_view name);

// "marquen::norla::rpc::v1" for "marquen.norla.rpc.v1".
std::string cpp_namespace(const pb::FileDescriptor* file);

// The opening and closing lines of a file's namespace. Packages under
// "google." also open an inline namespace of their own, so that these
// records never share mangled names with the classes of a protobuf library
// linked into the same program (tests, benchmarks).
std::string namespace_open(const pb::FileDescriptor* file);
std::string namespace_close(const pb::FileDescriptor* file);
// "::marquen::norla::rpc::v1::" (with the inline namespace where there is one).
std::string qualified_namespace(const pb::FileDescriptor* file);

// Flattened name of a message or enum: "Outer_Inner".
std::string cpp_type_name(const pb::Descriptor* d);
std::string cpp_type_name(const pb::EnumDescriptor* e);
std::string qualified_type_name(const pb::Descriptor* d);
std::string qualified_type_name(const pb::EnumDescriptor* e);

// C++ enumerator name of a value: the value name without the enum's prefix,
// in CamelCase. The `<PREFIX>_UNNAMED_ZERO` placeholder gets none.
std::optional<std::string> enum_value_cpp_name(const pb::EnumValueDescriptor* v);

// "marquen/norla/rpc/v1/rpc.proto" -> "marquen/norla/rpc/v1/rpc".
std::string file_stem(const pb::FileDescriptor* file);
// An identifier made from the file's path, for per-file functions.
std::string file_identifier(const pb::FileDescriptor* file);

}  // namespace protoc_gen_norla
