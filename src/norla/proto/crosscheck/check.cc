/*
 * Runs our codec and libprotobuf over the same random messages and collects each disagreement as
 * text. check_all_messages makes a Checker, whose run loads the descriptor set, builds a pool from
 * it and walks the messages of the files the registry covers; check_type then compares both
 * directions for one type. All types draw from one generator seeded by the options, so a run can
 * be repeated, but a change to one type also shifts the messages of those after it.
 */
#include "norla/proto/crosscheck/check.h"

#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>

#include "norla/proto/crosscheck/random_fill.h"

namespace norla::proto::crosscheck {

namespace {

namespace pb = ::google::protobuf;

void collect(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  // Map entries are types made up for map fields. They have no converter of their own and are
  // checked through the message that holds the map.
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

// Whether a map is reachable from `d` (maps leave the order of entries free).
bool reaches_map(const pb::Descriptor* d, std::set<const pb::Descriptor*>& seen) {
  // Marking a type before looking into it ends the search for types that contain themselves. False
  // is right for a type seen before, as its first visit reports any map below it.
  if (!seen.insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* fd = d->field(i);
    if (fd->is_map()) return true;
    if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
        reaches_map(fd->message_type(), seen)) {
      return true;
    }
  }
  return false;
}

std::string differences(const pb::Message& a, const pb::Message& b) {
  std::string report;
  pb::util::MessageDifferencer diff;
  diff.ReportDifferencesToString(&report);
  if (diff.Compare(a, b)) return {};
  // Callers take an empty text as "equal", so a difference without a report still has to yield
  // some text.
  return report.empty() ? "(differs)" : report;
}

std::string hex(const std::string& s) {
  static const char* k = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a negative char would give an index in front of the
  // table.
  for (unsigned char c : s) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

class Checker {
 public:
  Checker(const Registry& registry, const CheckOptions& options)
      : registry_(registry), options_(options), rng_(options.seed) {}

  void run(const std::string& path) {
    pb::FileDescriptorSet set;
    std::ifstream in(path, std::ios::binary);
    if (!in || !set.ParseFromIstream(&in)) {
      failures_.push_back("cannot read the descriptor set " + path);
      return;
    }
    pb::DescriptorPool pool;
    for (const auto& file : set.file()) {
      // BuildFile needs a file's imports to be in the pool already, so the set must list them
      // first, as protoc does with --include_imports.
      if (pool.BuildFile(file) == nullptr) {
        failures_.push_back("cannot build " + file.name() + " from " + path);
        return;
      }
    }
    pb::DynamicMessageFactory factory(&pool);
    int checked = 0;
    for (const auto& file_proto : set.file()) {
      // Imported files outside the registry are needed to build the pool but are not checked.
      if (!registry_.covers_file(file_proto.name())) continue;
      const pb::FileDescriptor* file = pool.FindFileByName(file_proto.name());
      std::vector<const pb::Descriptor*> messages;
      for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i), messages);
      for (const auto* d : messages) {
        const Converter* c = registry_.find(d->full_name());
        if (c == nullptr) {
          failures_.push_back(d->full_name() + ": no converter registered");
          continue;
        }
        // The set starts empty for each type. Marks left from another type would hide maps and
        // demand exact bytes where the order is free.
        std::set<const pb::Descriptor*> seen;
        check_type(*factory.GetPrototype(d), *c, !reaches_map(d, seen));
        ++checked;
      }
    }
    // Without this, a registry that matches no file of the set would look like a full pass.
    if (checked == 0) failures_.push_back("no message type of " + path + " was checked");
  }

  // Moves the list out, so it is meant to be called once, after run.
  std::vector<std::string> take() { return std::move(failures_); }

 private:
  void check_type(const pb::Message& prototype, const Converter& c, bool exact_bytes) {
    const std::string& name = prototype.GetDescriptor()->full_name();
    // The first failure ends the rounds for this type, so a broken converter adds one text and not
    // one per round.
    for (int round = 0; round < options_.rounds; ++round) {
      std::unique_ptr<pb::Message> original(prototype.New());
      // The first round checks the default message.
      if (round > 0) fill_random(*original, rng_, options_.depth);
      std::string theirs = original->SerializeAsString();
      auto fail = [&](const std::string& what) {
        failures_.push_back(name + ": " + what + "\n  message: " + original->ShortDebugString() +
                            "\n  libprotobuf bytes: " + hex(theirs));
      };

      // libprotobuf's bytes, decoded by us.
      std::unique_ptr<pb::Message> decoded(prototype.New());
      // The flag is true in even rounds and false in odd ones, so both settings are used as soon
      // as there are two rounds.
      if (auto err = c.decode_into(std::span(reinterpret_cast<const std::uint8_t*>(theirs.data()),
                                             theirs.size()),
                                   round % 2 == 0, *decoded)) {
        fail("our decode failed: " + *err);
        return;
      }
      if (auto d = differences(*original, *decoded); !d.empty()) {
        fail("our decode differs:\n" + d);
        return;
      }

      // Our bytes, parsed by libprotobuf.
      std::size_t len = 0;
      // len is set by the converter and compared with the real size before the bytes are parsed.
      std::string ours = c.encode_from(*original, len);
      if (len != ours.size()) {
        fail("encoded_len() is " + std::to_string(len) + " but the encoding has " +
             std::to_string(ours.size()) + " bytes");
        return;
      }
      std::unique_ptr<pb::Message> parsed(prototype.New());
      if (!parsed->ParseFromString(ours)) {
        fail("libprotobuf cannot parse our bytes " + hex(ours));
        return;
      }
      if (auto d = differences(*original, *parsed); !d.empty()) {
        fail("libprotobuf parses our bytes differently:\n" + d);
        return;
      }
      // Comes after the parsed messages were found equal, so a failure here means other bytes for
      // the same content, such as fields in another order.
      if (exact_bytes && ours != theirs) {
        fail("our bytes differ from libprotobuf's: " + hex(ours));
        return;
      }
      if (auto err = c.self_round_trip(*original)) {
        fail(*err);
        return;
      }
    }
  }

  // Held by reference, so the registry must outlive the checker; the options are copied.
  const Registry& registry_;
  CheckOptions options_;
  std::mt19937_64 rng_;
  std::vector<std::string> failures_;
};

}  // namespace

std::vector<std::string> check_all_messages(const std::string& descriptor_set_path,
                                            const Registry& registry, const CheckOptions& options) {
  Checker checker(registry, options);
  checker.run(descriptor_set_path);
  return checker.take();
}

}  // namespace norla::proto::crosscheck
