/*
 * Callers pick the field by number and the Reflection call by type. For writing, the type of the
 * value argument selects the overload; for reading, the template argument does, since a return
 * type cannot be deduced. Enums and messages have functions of their own names because enum values
 * travel as plain int, which would otherwise be taken for an int32 field.
 */
#pragma once

// Small reflection helpers the generated conversions use to read and write
// libprotobuf messages by field number. Test-only.

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/bytes.h"

namespace norla::proto::crosscheck {

using PbMessage = ::google::protobuf::Message;

// The value's type must match the field's exactly: a literal 5 selects this overload, so an int64
// field needs an explicit std::int64_t.
void set(PbMessage& m, int number, std::int32_t v);
void set(PbMessage& m, int number, std::int64_t v);
void set(PbMessage& m, int number, std::uint32_t v);
void set(PbMessage& m, int number, std::uint64_t v);
void set(PbMessage& m, int number, bool v);
void set(PbMessage& m, int number, float v);
void set(PbMessage& m, int number, double v);
// Pass a std::string object, not a literal: a `const char*` converts to bool by a standard
// conversion, which beats the conversion to std::string, so the bool overload would be chosen.
void set(PbMessage& m, int number, const std::string& v);
void set(PbMessage& m, int number, const base::Bytes& v);
void set_enum(PbMessage& m, int number, int v);

// Order of calls is order of elements: adding 4 and then 9 gives index 0 the value 4 and index 1
// the value 9.
void add(PbMessage& m, int number, std::int32_t v);
void add(PbMessage& m, int number, std::int64_t v);
void add(PbMessage& m, int number, std::uint32_t v);
void add(PbMessage& m, int number, std::uint64_t v);
void add(PbMessage& m, int number, bool v);
void add(PbMessage& m, int number, float v);
void add(PbMessage& m, int number, double v);
void add(PbMessage& m, int number, const std::string& v);
void add(PbMessage& m, int number, const base::Bytes& v);
void add_enum(PbMessage& m, int number, int v);

// Both return a reference into the parent, to be filled in place; it must not outlive `m`.
PbMessage& mutable_message(PbMessage& m, int number);
PbMessage& add_message(PbMessage& m, int number);

// has() is for singular fields and size() for repeated ones, maps included.
bool has(const PbMessage& m, int number);
int size(const PbMessage& m, int number);
// The number of the oneof's field that is set, 0 for none.
int oneof_case(const PbMessage& m, std::string_view oneof_name);

// The primary templates have no definition, so a type without a specialization below fails at link
// time instead of converting silently.
template <typename T>
T get_value(const PbMessage& m, int number);
template <typename T>
T get_repeated_value(const PbMessage& m, int number, int index);
// The specializations are declared here because their bodies sit in the .cc file: C++ requires the
// declaration before the first use that would instantiate the template.
template <>
std::int32_t get_value(const PbMessage& m, int number);
template <>
std::int32_t get_repeated_value(const PbMessage& m, int number, int index);
template <>
std::int64_t get_value(const PbMessage& m, int number);
template <>
std::int64_t get_repeated_value(const PbMessage& m, int number, int index);
template <>
std::uint32_t get_value(const PbMessage& m, int number);
template <>
std::uint32_t get_repeated_value(const PbMessage& m, int number, int index);
template <>
std::uint64_t get_value(const PbMessage& m, int number);
template <>
std::uint64_t get_repeated_value(const PbMessage& m, int number, int index);
template <>
bool get_value(const PbMessage& m, int number);
template <>
bool get_repeated_value(const PbMessage& m, int number, int index);
template <>
float get_value(const PbMessage& m, int number);
template <>
float get_repeated_value(const PbMessage& m, int number, int index);
template <>
double get_value(const PbMessage& m, int number);
template <>
double get_repeated_value(const PbMessage& m, int number, int index);
template <>
std::string get_value(const PbMessage& m, int number);
template <>
std::string get_repeated_value(const PbMessage& m, int number, int index);
template <>
base::Bytes get_value(const PbMessage& m, int number);
template <>
base::Bytes get_repeated_value(const PbMessage& m, int number, int index);
int get_enum(const PbMessage& m, int number);
int get_repeated_enum(const PbMessage& m, int number, int index);
// The references stay owned by the message tree, so copy what must survive a change to `m`.
const PbMessage& get_message(const PbMessage& m, int number);
const PbMessage& get_repeated_message(const PbMessage& m, int number, int index);

}  // namespace norla::proto::crosscheck
