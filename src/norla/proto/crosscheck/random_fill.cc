/*
 * Fills a message of any type with random values through reflection. fill_random handles the plain
 * fields first and then the oneofs, handing them to set_random, add_random or fill_map; these call
 * it again for nested messages with a depth one lower, which ends the recursion for types that
 * contain themselves. All values are drawn from the caller's generator in turn, so the same seed
 * gives the same messages, and one more or one fewer draw changes what follows.
 */
#include "norla/proto/crosscheck/random_fill.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace norla::proto::crosscheck {

namespace {

using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Reflection;

template <typename T>
T pick(std::mt19937_64& rng, const std::vector<T>& from) {
  // The list must not be empty, as the remainder would then divide by zero.
  return from[rng() % from.size()];
}

bool chance(std::mt19937_64& rng, int percent) { return static_cast<int>(rng() % 100) < percent; }

// Plain 64-bit random numbers would nearly all need a varint of nine or ten bytes, so the cases
// mix in edge values, small numbers and numbers of varying width.
std::int64_t random_int64(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      // 127 and 128 lie on both sides of the step from one varint byte to two.
      return pick<std::int64_t>(rng, {0, 1, -1, 127, 128, -128, 300, 1ll << 35,
                                      std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()});
    case 1: return static_cast<std::int64_t>(rng() % 256) - 128;
    // Dropping 0 to 63 bits spreads the values over the varint lengths.
    case 2: return static_cast<std::int64_t>(rng() >> (rng() % 64));
    default: return static_cast<std::int64_t>(rng());
  }
}

std::int32_t random_int32(std::mt19937_64& rng) {
  if (chance(rng, 25)) {
    return pick<std::int32_t>(rng, {std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max(), -1, 0, 1});
  }
  // The cast keeps the low 32 bits, so 1 << 35 becomes 0.
  return static_cast<std::int32_t>(random_int64(rng));
}

double random_double(std::mt19937_64& rng) {
  // NaN must stay out of this list: it is unequal to itself, so the comparisons after a round trip
  // would fail. The whole list is built before the pick, so random_int32 draws from the generator
  // even when its entry is not chosen.
  return pick<double>(rng, {0.0, -0.0, 1.5, -2.25, 1e300, -1e-300, 4.9e-324,
                            std::numeric_limits<double>::infinity(), 3.141592653589793,
                            static_cast<double>(random_int32(rng)) / 7.0});
}

float random_float(std::mt19937_64& rng) {
  return pick<float>(rng, {0.0f, -0.0f, 1.5f, -2.25f, 3.4e38f, 1.4e-45f,
                           std::numeric_limits<float>::infinity(),
                           static_cast<float>(random_int32(rng)) / 7.0f});
}

std::string random_text(std::mt19937_64& rng) {
  // Each piece is a complete UTF-8 character, so any sequence of them is valid text, as string
  // fields require. The zero byte needs the constructor with a count, since a literal "\0" would
  // be taken as empty.
  static const std::vector<std::string> pieces = {"a", "Z", "0", " ", "\"", "\\", "\n", "é",
                                                  "ß", "中", "文", "😀", "\x7f", std::string(1, '\0')};
  std::string s;
  std::size_t n = rng() % 12;
  if (chance(rng, 5)) n = 150;  // lengths with a two-byte varint
  for (std::size_t i = 0; i < n; ++i) s += pick(rng, pieces);
  return s;
}

std::string random_bytes(std::mt19937_64& rng) {
  std::size_t n = rng() % 16;
  if (chance(rng, 5)) n = 200;
  std::string s(n, '\0');
  // Any byte value may come up, so the result is fit for bytes fields but not for string fields.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

int random_enum(std::mt19937_64& rng, const FieldDescriptor* fd) {
  const auto* e = fd->enum_type();
  // Open enums keep numbers without a name.
  if (chance(rng, 30)) return pick<int>(rng, {7, 99, 1000, -5, std::numeric_limits<int>::min()});
  // Picks by position among the declared values, since their numbers may have gaps.
  return e->value(static_cast<int>(rng() % static_cast<unsigned>(e->value_count())))->number();
}

void set_random(PbMessage& m, const FieldDescriptor* fd, std::mt19937_64& rng, int depth) {
  const Reflection* r = m.GetReflection();
  switch (fd->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, fd, random_int32(rng)); break;
    case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, fd, random_int64(rng)); break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(&m, fd, static_cast<std::uint32_t>(random_int64(rng)));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(&m, fd, static_cast<std::uint64_t>(random_int64(rng)));
      break;
    case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, fd, chance(rng, 50)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&m, fd, random_float(rng)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&m, fd, random_double(rng)); break;
    // Takes the number and not a value descriptor, so numbers without a name can be set as well.
    case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, fd, random_enum(rng, fd)); break;
    case FieldDescriptor::CPPTYPE_STRING:
      // string and bytes share one C++ type here; only type() tells them apart, and only string
      // needs valid UTF-8.
      r->SetString(&m, fd,
                   fd->type() == FieldDescriptor::TYPE_STRING ? random_text(rng) : random_bytes(rng));
      break;
    // MutableMessage makes the field present even if the fill leaves it empty.
    case FieldDescriptor::CPPTYPE_MESSAGE: fill_random(*r->MutableMessage(&m, fd), rng, depth - 1); break;
  }
}

// The counterpart of set_random for repeated fields, which reflection reaches through the Add
// calls. A change to the values of one kind belongs in both switches.
void add_random(PbMessage& m, const FieldDescriptor* fd, std::mt19937_64& rng, int depth) {
  const Reflection* r = m.GetReflection();
  switch (fd->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&m, fd, random_int32(rng)); break;
    case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&m, fd, random_int64(rng)); break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->AddUInt32(&m, fd, static_cast<std::uint32_t>(random_int64(rng)));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->AddUInt64(&m, fd, static_cast<std::uint64_t>(random_int64(rng)));
      break;
    case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&m, fd, chance(rng, 50)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(&m, fd, random_float(rng)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(&m, fd, random_double(rng)); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(&m, fd, random_enum(rng, fd)); break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->AddString(&m, fd,
                   fd->type() == FieldDescriptor::TYPE_STRING ? random_text(rng) : random_bytes(rng));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: fill_random(*r->AddMessage(&m, fd), rng, depth - 1); break;
  }
}

// Map entries with distinct keys, so that both sides agree on which survives.
void fill_map(PbMessage& m, const FieldDescriptor* fd, std::mt19937_64& rng, int depth) {
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* key_fd = fd->message_type()->map_key();
  const FieldDescriptor* value_fd = fd->message_type()->map_value();
  std::set<std::string> keys;
  std::size_t n = rng() % 4;
  // Duplicates are dropped, so the tries are capped at twice the wanted count. A bool key has only
  // two values and could never give three entries.
  for (std::size_t i = 0; i < n * 2 && keys.size() < n; ++i) {
    PbMessage* entry = r->AddMessage(&m, fd);
    set_random(*entry, key_fd, rng, depth);
    // With only the key set, the entry's encoding identifies the key.
    std::string key = key_fd->cpp_type() == FieldDescriptor::CPPTYPE_STRING
                          ? entry->GetReflection()->GetString(*entry, key_fd)
                          : entry->SerializeAsString();
    if (!keys.insert(key).second) {
      // The entry was just appended, so the last one is the duplicate.
      r->RemoveLast(&m, fd);
      continue;
    }
    // At depth 1 a message value is left unset, and the entry then stands for the key with a
    // default value.
    if (value_fd->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || depth > 1) {
      set_random(*entry, value_fd, rng, depth);
    }
  }
}

}  // namespace

// depth counts the levels of messages including this one: with 4, three more can nest below it,
// and with 1 no message field is set.
void fill_random(PbMessage& m, std::mt19937_64& rng, int depth) {
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    // Only members of real oneofs are skipped. An optional field sits in a synthetic oneof, for
    // which this call yields null, so it is filled here.
    if (fd->real_containing_oneof() != nullptr) continue;
    bool nested = fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    // Maps pass even at the last level, because fill_map checks the depth for their values itself.
    if (nested && depth <= 1 && !fd->is_map()) continue;
    if (fd->is_map()) {
      fill_map(m, fd, rng, depth);
    } else if (fd->is_repeated()) {
      std::size_t n = rng() % 4;
      for (std::size_t k = 0; k < n; ++k) add_random(m, fd, rng, depth);
    } else if (chance(rng, nested ? 60 : 70)) {
      set_random(m, fd, rng, depth);
    }
  }
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    // Synthetic oneofs are listed after the real ones, so the count of real ones can serve as the
    // bound for the index.
    const auto* od = d->oneof_decl(i);
    // There is one more choice than alternatives: with two of them, 0 and 1 pick one and 2 leaves
    // the oneof unset.
    int choice = static_cast<int>(rng() % static_cast<unsigned>(od->field_count() + 1));
    if (choice == od->field_count()) continue;
    const FieldDescriptor* fd = od->field(choice);
    if (fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth <= 1) continue;
    set_random(m, fd, rng, depth);
  }
}

}  // namespace norla::proto::crosscheck
