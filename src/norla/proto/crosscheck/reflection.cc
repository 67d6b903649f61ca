/*
 * Reads and writes libprotobuf messages through their run-time reflection, so a caller needs a
 * field number and a C++ type but no generated accessor. Apart from the oneof lookup, each
 * accessor turns the number into a descriptor with one shared helper, then makes the Reflection
 * call that matches the C++ type. The functions keep no state: what they change lives in the
 * message passed in. A wrong number stops the process in that helper, while a wrong type or a
 * singular/repeated mix-up is a fatal usage error inside libprotobuf.
 */
#include "norla/proto/crosscheck/reflection.h"

#include <cstdio>
#include <cstdlib>

#include <google/protobuf/descriptor.h>

namespace norla::proto::crosscheck {

namespace {

using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Reflection;

// Looks the number up in the message's own descriptor, so the same number can mean different
// fields in different messages. Callers use the result unchecked, which holds because this never
// returns null.
const FieldDescriptor* field(const PbMessage& m, int number) {
  const FieldDescriptor* fd = m.GetDescriptor()->FindFieldByNumber(number);
  if (fd == nullptr) {
    // A conversion generated from another schema than the descriptor set.
    std::fprintf(stderr, "crosscheck: %s has no field %d\n", m.GetDescriptor()->full_name().c_str(),
                 number);
    // Aborting rather than returning an error keeps a schema mismatch from passing as an unset
    // field or a lost value.
    std::abort();
  }
  return fd;
}

// The Reflection object belongs to the message's type and is not to be freed.
const Reflection* refl(const PbMessage& m) { return m.GetReflection(); }

}  // namespace

// The overload picks the Reflection call by C++ type, not by wire format: SetInt32 serves int32,
// sint32 and sfixed32 fields alike. Setting a member of a oneof clears the member that was set
// before.
void set(PbMessage& m, int n, std::int32_t v) { refl(m)->SetInt32(&m, field(m, n), v); }
void set(PbMessage& m, int n, std::int64_t v) { refl(m)->SetInt64(&m, field(m, n), v); }
void set(PbMessage& m, int n, std::uint32_t v) { refl(m)->SetUInt32(&m, field(m, n), v); }
void set(PbMessage& m, int n, std::uint64_t v) { refl(m)->SetUInt64(&m, field(m, n), v); }
void set(PbMessage& m, int n, bool v) { refl(m)->SetBool(&m, field(m, n), v); }
void set(PbMessage& m, int n, float v) { refl(m)->SetFloat(&m, field(m, n), v); }
void set(PbMessage& m, int n, double v) { refl(m)->SetDouble(&m, field(m, n), v); }
void set(PbMessage& m, int n, const std::string& v) { refl(m)->SetString(&m, field(m, n), v); }
// libprotobuf holds bytes fields as std::string too, so the same SetString call serves both; the
// view's length is kept, so zero bytes inside survive.
void set(PbMessage& m, int n, const base::Bytes& v) {
  refl(m)->SetString(&m, field(m, n), std::string(v.as_string_view()));
}
// Takes the bare number, so an open enum can be given a value that has no name in the schema.
void set_enum(PbMessage& m, int n, int v) { refl(m)->SetEnumValue(&m, field(m, n), v); }

// The add overloads append one element to a repeated field; calling one on a singular field is
// fatal in libprotobuf.
void add(PbMessage& m, int n, std::int32_t v) { refl(m)->AddInt32(&m, field(m, n), v); }
void add(PbMessage& m, int n, std::int64_t v) { refl(m)->AddInt64(&m, field(m, n), v); }
void add(PbMessage& m, int n, std::uint32_t v) { refl(m)->AddUInt32(&m, field(m, n), v); }
void add(PbMessage& m, int n, std::uint64_t v) { refl(m)->AddUInt64(&m, field(m, n), v); }
void add(PbMessage& m, int n, bool v) { refl(m)->AddBool(&m, field(m, n), v); }
void add(PbMessage& m, int n, float v) { refl(m)->AddFloat(&m, field(m, n), v); }
void add(PbMessage& m, int n, double v) { refl(m)->AddDouble(&m, field(m, n), v); }
void add(PbMessage& m, int n, const std::string& v) { refl(m)->AddString(&m, field(m, n), v); }
void add(PbMessage& m, int n, const base::Bytes& v) {
  refl(m)->AddString(&m, field(m, n), std::string(v.as_string_view()));
}
void add_enum(PbMessage& m, int n, int v) { refl(m)->AddEnumValue(&m, field(m, n), v); }

// Creates the submessage if it is unset, so the call alone makes has() true, even if nothing is
// written into it. The parent keeps ownership.
PbMessage& mutable_message(PbMessage& m, int n) {
  return *refl(m)->MutableMessage(&m, field(m, n));
}
PbMessage& add_message(PbMessage& m, int n) { return *refl(m)->AddMessage(&m, field(m, n)); }

// For a scalar without explicit presence, HasField is true just when the value is not the default,
// so a field set to 0 reads as absent. Repeated fields must go through size() instead.
bool has(const PbMessage& m, int n) { return refl(m)->HasField(m, field(m, n)); }
int size(const PbMessage& m, int n) { return refl(m)->FieldSize(m, field(m, n)); }

int oneof_case(const PbMessage& m, std::string_view oneof_name) {
  const auto* od = m.GetDescriptor()->FindOneofByName(std::string(oneof_name));
  // An unknown oneof name gives 0, the same as a oneof with nothing set; it does not abort as an
  // unknown field number does.
  if (od == nullptr) return 0;
  const FieldDescriptor* set = refl(m)->GetOneofFieldDescriptor(m, od);
  // Field numbers start at 1, which leaves 0 free to mean none.
  return set == nullptr ? 0 : set->number();
}

// An unset field yields its default value; ask has() or oneof_case() where the difference matters.
template <>
std::int32_t get_value(const PbMessage& m, int n) { return refl(m)->GetInt32(m, field(m, n)); }
template <>
std::int64_t get_value(const PbMessage& m, int n) { return refl(m)->GetInt64(m, field(m, n)); }
template <>
std::uint32_t get_value(const PbMessage& m, int n) { return refl(m)->GetUInt32(m, field(m, n)); }
template <>
std::uint64_t get_value(const PbMessage& m, int n) { return refl(m)->GetUInt64(m, field(m, n)); }
template <>
bool get_value(const PbMessage& m, int n) { return refl(m)->GetBool(m, field(m, n)); }
template <>
float get_value(const PbMessage& m, int n) { return refl(m)->GetFloat(m, field(m, n)); }
template <>
double get_value(const PbMessage& m, int n) { return refl(m)->GetDouble(m, field(m, n)); }
template <>
std::string get_value(const PbMessage& m, int n) { return refl(m)->GetString(m, field(m, n)); }
// GetString returns a temporary string here, so the bytes are copied out before it goes away.
template <>
base::Bytes get_value(const PbMessage& m, int n) {
  return base::Bytes::copy_from(refl(m)->GetString(m, field(m, n)));
}

// The index is passed on unchecked and must lie in 0 to size() - 1.
template <>
std::int32_t get_repeated_value(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedInt32(m, field(m, n), i);
}
template <>
std::int64_t get_repeated_value(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedInt64(m, field(m, n), i);
}
template <>
std::uint32_t get_repeated_value(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedUInt32(m, field(m, n), i);
}
template <>
std::uint64_t get_repeated_value(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedUInt64(m, field(m, n), i);
}
template <>
bool get_repeated_value(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedBool(m, field(m, n), i);
}
template <>
float get_repeated_value(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedFloat(m, field(m, n), i);
}
template <>
double get_repeated_value(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedDouble(m, field(m, n), i);
}
template <>
std::string get_repeated_value(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedString(m, field(m, n), i);
}
template <>
base::Bytes get_repeated_value(const PbMessage& m, int n, int i) {
  return base::Bytes::copy_from(refl(m)->GetRepeatedString(m, field(m, n), i));
}

int get_enum(const PbMessage& m, int n) { return refl(m)->GetEnumValue(m, field(m, n)); }
int get_repeated_enum(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedEnumValue(m, field(m, n), i);
}
// For an unset field this refers to the shared default instance, not to a part of `m`; reading
// does not create the submessage.
const PbMessage& get_message(const PbMessage& m, int n) {
  return refl(m)->GetMessage(m, field(m, n));
}
const PbMessage& get_repeated_message(const PbMessage& m, int n, int i) {
  return refl(m)->GetRepeatedMessage(m, field(m, n), i);
}

}  // namespace norla::proto::crosscheck
