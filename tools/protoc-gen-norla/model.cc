/*
 * Turns a protobuf file descriptor into the FileModel that the writers print from. build_model
 * first gathers the file's messages and enums, then groups messages that hold each other, and
 * finally classifies each field by shape, type and codec. The grouping settles two things at once:
 * the order in which records can be defined, and which singular fields need a Box because their
 * type leads back to the message itself. Later steps keep pointers into earlier results, so the
 * order of the steps matters.
 */
#include "model.h"

#include <algorithm>
#include <functional>

namespace protoc_gen_norla {

namespace {

using FD = pb::FieldDescriptor;

// Wire type of one value standing alone. The default covers the varint kinds, including bool and
// enum; packed lists override the result in build_model.
std::uint32_t natural_wire_type(const FD* fd) {
  switch (fd->type()) {
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64:
    case FD::TYPE_DOUBLE:
      return 1;
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32:
    case FD::TYPE_FLOAT:
      return 5;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE:
      return 2;
    case FD::TYPE_GROUP:
      return 3;
    default:
      return 0;
  }
}

void collect(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& messages,
             std::vector<const pb::EnumDescriptor*>& enums) {
  // Map entries are messages that protobuf synthesizes for map fields. They get no record, because
  // the field itself becomes a std::map.
  if (d->options().map_entry()) return;
  // A parent goes in before its nested messages. This order is what the sort inside a component
  // later restores.
  messages.push_back(d);
  for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), messages, enums);
}

// The message a field holds, looking through map entries to their values.
const pb::Descriptor* held_message(const FD* fd) {
  // Repeated fields and map values count as holding too, so a cycle that passes through a list
  // still puts its messages in one component.
  if (fd->is_map()) {
    const FD* value = fd->message_type()->map_value();
    return value->type() == FD::TYPE_MESSAGE ? value->message_type() : nullptr;
  }
  return fd->type() == FD::TYPE_MESSAGE ? fd->message_type() : nullptr;
}

}  // namespace

// True for bool and enum as well, so repeated fields of these kinds take the packed shape.
bool is_numeric(const FD* fd) {
  switch (fd->type()) {
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE:
    case FD::TYPE_GROUP:
      return false;
    default:
      return true;
  }
}

std::string value_cpp_type(const FD* fd) {
  switch (fd->type()) {
    case FD::TYPE_DOUBLE: return "double";
    case FD::TYPE_FLOAT: return "float";
    case FD::TYPE_INT64:
    case FD::TYPE_SINT64:
    case FD::TYPE_SFIXED64: return "std::int64_t";
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED64: return "std::uint64_t";
    case FD::TYPE_INT32:
    case FD::TYPE_SINT32:
    case FD::TYPE_SFIXED32: return "std::int32_t";
    case FD::TYPE_UINT32:
    case FD::TYPE_FIXED32: return "std::uint32_t";
    case FD::TYPE_BOOL: return "bool";
    case FD::TYPE_STRING: return "std::string";
    case FD::TYPE_BYTES: return "::base::Bytes";
    case FD::TYPE_ENUM: return qualified_type_name(fd->enum_type());
    case FD::TYPE_MESSAGE:
    case FD::TYPE_GROUP: return qualified_type_name(fd->message_type());
  }
  return "void";
}

std::string value_codec(const FD* fd) {
  auto scalar = [](const char* k) {
    return std::string("::norla::proto::ScalarCodec<::norla::proto::Scalar::") + k + ">";
  };
  switch (fd->type()) {
    case FD::TYPE_DOUBLE: return scalar("Double");
    case FD::TYPE_FLOAT: return scalar("Float");
    case FD::TYPE_INT64: return scalar("Int64");
    case FD::TYPE_SINT64: return scalar("SInt64");
    case FD::TYPE_SFIXED64: return scalar("SFixed64");
    case FD::TYPE_UINT64: return scalar("UInt64");
    case FD::TYPE_FIXED64: return scalar("Fixed64");
    case FD::TYPE_INT32: return scalar("Int32");
    case FD::TYPE_SINT32: return scalar("SInt32");
    case FD::TYPE_SFIXED32: return scalar("SFixed32");
    case FD::TYPE_UINT32: return scalar("UInt32");
    case FD::TYPE_FIXED32: return scalar("Fixed32");
    case FD::TYPE_BOOL: return scalar("Bool");
    case FD::TYPE_ENUM: return scalar("Enum");
    case FD::TYPE_STRING: return "::norla::proto::StringCodec";
    case FD::TYPE_BYTES: return "::norla::proto::BytesCodec";
    case FD::TYPE_MESSAGE:
    case FD::TYPE_GROUP:
      return "::norla::proto::MessageCodec<" + qualified_type_name(fd->message_type()) + ">";
  }
  return "void";
}

bool build_model(const pb::FileDescriptor* file, FileModel& out, std::string& error) {
  out.file = file;
  // An empty package would make namespace_open produce an unnamed namespace and
  // qualified_namespace produce "::::".
  if (file->package().empty()) {
    error = file->name() + ": a package is required";
    return false;
  }
  std::vector<const pb::Descriptor*> messages;
  for (int i = 0; i < file->enum_type_count(); ++i) out.enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) {
    collect(file->message_type(i), messages, out.enums);
  }

  // Strongly connected components of "holds by value" (Tarjan): a field
  // whose type lies in its own message's component is boxed, and the
  // components come out with every component after those it holds.
  std::map<const pb::Descriptor*, int> index, low, component;
  std::vector<const pb::Descriptor*> stack;
  std::set<const pb::Descriptor*> on_stack;
  std::vector<std::vector<const pb::Descriptor*>> components;
  int counter = 0;
  // `index` is the order of first visit and `low` the smallest index known to be reachable on the
  // stack. Example: A holds B and B holds A. A gets 0 and B gets 1; B sees A on the stack, so
  // low[B] becomes 0 and B closes nothing. Back in A, low equals index, and both are popped as
  // component 0. If B did not hold A, B would close first as component 0 and A follow as 1, which
  // puts B's definition before A's.
  std::function<void(const pb::Descriptor*)> visit = [&](const pb::Descriptor* v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack.insert(v);
    for (int i = 0; i < v->field_count(); ++i) {
      const pb::Descriptor* w = held_message(v->field(i));
      // Imports cannot be circular, so a message from another file can never be part of a cycle
      // here. Its record comes from the included header.
      if (w == nullptr || w->file() != file) continue;
      if (!index.count(w)) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (on_stack.count(w)) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    if (low[v] == index[v]) {
      std::vector<const pb::Descriptor*> comp;
      const pb::Descriptor* w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack.erase(w);
        // The component's number is its position in `components`, which is why it is assigned
        // before the push_back below.
        component[w] = static_cast<int>(components.size());
        comp.push_back(w);
      } while (w != v);
      // Keep the schema's order inside a component.
      std::sort(comp.begin(), comp.end(), [&](auto* a, auto* b) {
        return std::find(messages.begin(), messages.end(), a) <
               std::find(messages.begin(), messages.end(), b);
      });
      components.push_back(std::move(comp));
    }
  };
  // Starting points follow the schema's order, not the pointer order of the maps, so the output is
  // the same from run to run.
  for (const auto* m : messages) {
    if (!index.count(m)) visit(m);
  }

  for (const auto& comp : components) {
    for (const pb::Descriptor* d : comp) {
      MessageModel mm;
      mm.d = d;
      mm.name = cpp_type_name(d);
      mm.fields.reserve(static_cast<std::size_t>(d->field_count()));
      for (int i = 0; i < d->field_count(); ++i) {
        const FD* fd = d->field(i);
        // This check runs while `out` is being filled, so after a false return the model may hold
        // only some of the messages.
        if (fd->type() == FD::TYPE_GROUP) {
          error = fd->full_name() + ": groups are not supported";
          return false;
        }
        FieldModel f;
        f.fd = fd;
        f.member = cpp_member_name(fd->name());
        f.context = context_name(fd->name());
        // For a map field this names the synthesized entry message, which has no record. Map
        // fields use key_type and value_type instead.
        f.elem_type = value_cpp_type(fd);
        f.codec = value_codec(fd);
        f.is_message = fd->type() == FD::TYPE_MESSAGE;
        f.is_enum = fd->type() == FD::TYPE_ENUM;
        const pb::Descriptor* held = held_message(fd);
        // The file test must come first: `component` has entries for this file's messages only,
        // and at() throws for others. A message that holds itself directly also matches.
        bool same_component = held != nullptr && held->file() == file &&
                              component.at(held) == component.at(d);
        std::uint32_t number = static_cast<std::uint32_t>(fd->number());
        // Field 5 of type string gives (5 << 3) | 2 = 42. The largest field number, 2^29 - 1,
        // still fits in 32 bits after the shift.
        f.key = (number << 3) | natural_wire_type(fd);
        // Map fields also report is_repeated(), so they have to be caught before that branch.
        if (fd->is_map()) {
          f.shape = Shape::Map;
          f.key_fd = fd->message_type()->map_key();
          f.value_fd = fd->message_type()->map_value();
          f.key_type = value_cpp_type(f.key_fd);
          f.key_codec = value_codec(f.key_fd);
          f.value_type = value_cpp_type(f.value_fd);
          f.value_codec = value_codec(f.value_fd);
          f.value_is_message = f.value_fd->type() == FD::TYPE_MESSAGE;
          f.value_is_enum = f.value_fd->type() == FD::TYPE_ENUM;
          f.key = (number << 3) | 2;
        } else if (fd->is_repeated()) {
          if (is_numeric(fd)) {
            f.shape = Shape::Packed;
            // Replaces the element's wire type with the length-delimited one: a repeated int32
            // numbered 4 changes from 32 to 34.
            f.key = (number << 3) | 2;
          } else {
            f.shape = Shape::Repeated;
          }
        } else if (fd->real_containing_oneof() != nullptr) {
          f.shape = Shape::OneofAlt;
          f.context = context_name(fd->real_containing_oneof()->name());
          f.oneof_member = cpp_member_name(fd->real_containing_oneof()->name());
          // Index 0 of the generated variant is std::monostate, the unset state, so the first
          // alternative is 1.
          f.variant_index = fd->index_in_oneof() + 1;
          f.boxed = same_component;
        } else if (f.is_message) {
          f.shape = Shape::Message;
          f.boxed = same_component;
        } else if (fd->has_presence()) {
          f.shape = Shape::Optional;
        } else {
          f.shape = Shape::Plain;
        }
        mm.fields.push_back(std::move(f));
      }
      // Descriptors list real oneofs before synthetic ones, so counting only the real ones still
      // gives valid indexes for oneof_decl().
      for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
        OneofModel om;
        om.od = d->oneof_decl(i);
        om.member = cpp_member_name(om.od->name());
        om.case_enum = camel_case(om.od->name()) + "Case";
        for (auto& f : mm.fields) {
          if (f.shape == Shape::OneofAlt && f.fd->real_containing_oneof() == om.od) {
            // Alternatives are collected in declaration order, the order behind index_in_oneof(),
            // so the variant's type list agrees with variant_index.
            om.alternatives.push_back(&f);
          }
        }
        mm.oneofs.push_back(std::move(om));
      }
      // These pointers, like those in `alternatives`, are taken only once `fields` has stopped
      // growing.
      for (const auto& f : mm.fields) mm.by_number.push_back(&f);
      std::sort(mm.by_number.begin(), mm.by_number.end(),
                [](auto* a, auto* b) { return a->fd->number() < b->fd->number(); });
      // Moving a vector keeps its elements in place, so the pointers into `fields` stay valid. A
      // copied MessageModel would still point into the original.
      out.messages.push_back(std::move(mm));
    }
  }
  return true;
}

}  // namespace protoc_gen_norla
