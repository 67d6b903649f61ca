#include "records.h"

#include <set>

namespace protoc_gen_norla {

namespace {

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A member as generated function bodies name it: `this->` keeps a field
// named like a parameter or local (`d`, `budget`, `p`, `v`) from being shadowed.
std::string self(const std::string& member) { return "this->" + member; }

// The C++ type of a field's member.
std::string member_type(const FieldModel& f) {
  switch (f.shape) {
    case Shape::Plain: return f.elem_type;
    case Shape::Optional: return "std::optional<" + f.elem_type + ">";
    case Shape::Message:
      return f.boxed ? "::norla::proto::Box<" + f.elem_type + ">"
                     : "std::optional<" + f.elem_type + ">";
    case Shape::Repeated:
    case Shape::Packed: return "std::vector<" + f.elem_type + ">";
    case Shape::Map: return "std::map<" + f.key_type + ", " + f.value_type + ">";
    case Shape::OneofAlt:
      return f.boxed ? "::norla::proto::Box<" + f.elem_type + ">" : f.elem_type;
  }
  return "void";
}

std::string key_size(const FieldModel& f) {
  return std::to_string(f.key < 0x80 ? 1 : f.key < 0x4000 ? 2 : f.key < 0x200000 ? 3
                                                      : f.key < 0x10000000 ? 4 : 5);
}

std::string write_key(const FieldModel& f) {
  return "p = ::norla::proto::write_varint(p, " + std::to_string(f.key) + "u);\n";
}

// The value of a oneof alternative, as an expression of type const T&.
std::string alt_value(const FieldModel& f) {
  std::string get = "std::get<" + std::to_string(f.variant_index) + ">(" + self(f.oneof_member) + ")";
  return f.boxed ? "*" + get : get;
}

class FileWriter {
 public:
  explicit FileWriter(const FileModel& m) : m_(m) {}

  std::string header() {
    std::string h;
    h += "// Generated from " + m_.file->name() + " by protoc-gen-norla. Do not edit.\n";
    h += "#pragma once\n\n#include \"norla/proto/message.h\"\n";
    for (int i = 0; i < m_.file->dependency_count(); ++i) {
      h += "#include \"" + file_stem(m_.file->dependency(i)) + ".pb.h\"\n";
    }
    h += "\n" + namespace_open(m_.file) + "\n";
    for (const auto& mm : m_.messages) h += "struct " + mm.name + ";\n";
    h += "\n";
    for (const auto* e : m_.enums) h += enum_decl(e);
    for (const auto& mm : m_.messages) h += struct_decl(mm);
    for (const auto& mm : m_.messages) h += inline_defs(mm);
    h += namespace_close(m_.file);
    return h;
  }

  std::string source() {
    std::string s;
    s += "// Generated from " + m_.file->name() + " by protoc-gen-norla. Do not edit.\n";
    s += "#include \"" + file_stem(m_.file) + ".pb.h\"\n\n";
    s += namespace_open(m_.file) + "\n";
    for (const auto* e : m_.enums) s += enum_defs(e);
    for (const auto& mm : m_.messages) s += message_defs(mm);
    s += namespace_close(m_.file);
    return s;
  }

 private:
  std::string enum_decl(const pb::EnumDescriptor* e) {
    std::string name = cpp_type_name(e);
    std::string s = "enum class " + name + " : std::int32_t {\n";
    std::set<std::string> seen;
    for (int i = 0; i < e->value_count(); ++i) {
      auto cpp = enum_value_cpp_name(e->value(i));
      if (!cpp || !seen.insert(*cpp).second) continue;
      s += "  " + *cpp + " = " + std::to_string(e->value(i)->number()) + ",\n";
    }
    s += "};\n";
    s += "// The schema's name of a value; none for numbers without one.\n";
    s += "std::optional<std::string_view> text_name(" + name + " v);\n";
    s += "// The C++ enumerator's name, as debug text shows it.\n";
    s += "std::optional<std::string_view> debug_name(" + name + " v);\n";
    s += "void append_debug(std::string& out, " + name + " v);\n\n";
    return s;
  }

  std::string enum_defs(const pb::EnumDescriptor* e) {
    std::string name = cpp_type_name(e);
    std::string text = "std::optional<std::string_view> text_name(" + name + " v) {\n" +
                       "  switch (static_cast<std::int32_t>(v)) {\n";
    std::string debug = "std::optional<std::string_view> debug_name(" + name + " v) {\n" +
                        "  switch (static_cast<std::int32_t>(v)) {\n";
    std::set<int> numbers;
    for (int i = 0; i < e->value_count(); ++i) {
      const auto* v = e->value(i);
      if (!numbers.insert(v->number()).second) continue;
      auto cpp = enum_value_cpp_name(v);
      if (!cpp) continue;
      text += "    case " + std::to_string(v->number()) + ": return " + quote(v->name()) + ";\n";
      debug += "    case " + std::to_string(v->number()) + ": return " + quote(*cpp) + ";\n";
    }
    text += "    default: return std::nullopt;\n  }\n}\n\n";
    debug += "    default: return std::nullopt;\n  }\n}\n\n";
    std::string append = "void append_debug(std::string& out, " + name + " v) {\n" +
                         "  if (auto n = debug_name(v)) {\n    out += *n;\n  } else {\n" +
                         "    ::norla::proto::append_debug(out, static_cast<std::int32_t>(v));\n"
                         "  }\n}\n\n";
    return text + debug + append;
  }

  std::string struct_decl(const MessageModel& mm) {
    const pb::Descriptor* d = mm.d;
    std::string s = "struct " + mm.name + " {\n";
    for (int i = 0; i < d->nested_type_count(); ++i) {
      const pb::Descriptor* n = d->nested_type(i);
      if (n->options().map_entry()) continue;
      s += "  using " + n->name() + " = " + cpp_type_name(n) + ";\n";
    }
    for (int i = 0; i < d->enum_type_count(); ++i) {
      s += "  using " + d->enum_type(i)->name() + " = " + cpp_type_name(d->enum_type(i)) + ";\n";
    }
    std::set<const pb::OneofDescriptor*> done;
    for (const auto& f : mm.fields) {
      if (f.shape != Shape::OneofAlt) {
        std::string init = (f.shape == Shape::Plain && is_numeric(f.fd)) ? "{}" : "";
        s += "  " + member_type(f) + " " + f.member + init + ";\n";
        continue;
      }
      const auto* od = f.fd->real_containing_oneof();
      if (!done.insert(od).second) continue;
      const OneofModel& om = oneof_of(mm, od);
      s += "  enum class " + om.case_enum + " { kNotSet = 0";
      for (const auto* a : om.alternatives) {
        s += ", k" + camel_case(a->fd->name()) + " = " + std::to_string(a->variant_index);
      }
      s += " };\n";
      s += "  std::variant<std::monostate";
      for (const auto* a : om.alternatives) s += ", " + member_type(*a);
      s += "> " + om.member + ";\n";
      s += "  " + om.case_enum + " " + om.od->name() + "_case() const { return static_cast<" +
           om.case_enum + ">(" + self(om.member) + ".index()); }\n";
      for (const auto* a : om.alternatives) {
        const std::string& t = a->elem_type;
        s += "  bool has_" + a->fd->name() + "() const;\n";
        s += "  const " + t + "* " + a->member + "() const;\n";
        s += "  " + t + "* " + a->member + "();\n";
        s += "  " + t + "& set_" + a->fd->name() + "();\n";
        s += "  " + t + "& set_" + a->fd->name() + "(" + t + " v);\n";
      }
    }
    std::string r = "::base::Result<" + mm.name + ", ::norla::proto::DecodeError>";
    s += "\n  std::size_t encoded_len() const;\n";
    s += "  // Writes exactly encoded_len() bytes at p; yields the end.\n";
    s += "  std::uint8_t* encode_raw(std::uint8_t* p) const;\n";
    s += "  void encode(::base::BytesMut& out) const { ::norla::proto::encode_message(*this, out); }\n";
    s += "  ::base::Bytes encode() const { return ::norla::proto::encode_message(*this); }\n";
    s += "  // Bytes fields share `buf`.\n";
    s += "  static " + r + " decode(const ::base::Bytes& buf);\n";
    s += "  // Bytes fields are copied out of `buf`.\n";
    s += "  static " + r + " decode(std::span<const std::uint8_t> buf);\n";
    s += "  // Merges one field that arrived with this key; `budget` is the nesting\n"
         "  // budget of this message's level.\n";
    s += "  bool merge_field(std::uint32_t field, ::norla::proto::WireType wire_type,\n"
         "                   ::norla::proto::Decoder& d, int budget);\n";
    s += "  bool merge_fields(::norla::proto::Decoder& d, const std::uint8_t* limit, int budget);\n";
    s += "  std::string debug_text() const;\n";
    s += "  void append_debug_text(std::string& out) const;\n";
    s += "  friend bool operator==(const " + mm.name + "&, const " + mm.name + "&) = default;\n";
    s += "  static constexpr std::string_view kMessageName = " + quote(d->name()) + ";\n";
    s += "  static constexpr std::string_view kFullName = " + quote(d->full_name()) + ";\n";
    s += "};\n\n";
    return s;
  }

  // Oneof accessors need the alternatives' types complete, so they follow
  // all records.
  std::string inline_defs(const MessageModel& mm) {
    std::string s;
    for (const auto& om : mm.oneofs) {
      for (const auto* a : om.alternatives) {
        const std::string& t = a->elem_type;
        std::string idx = std::to_string(a->variant_index);
        std::string q = mm.name + "::";
        std::string get = "std::get<" + idx + ">(" + self(om.member) + ")";
        s += "inline bool " + q + "has_" + a->fd->name() + "() const { return " + self(om.member) +
             ".index() == " + idx + "; }\n";
        std::string ptr = a->boxed ? "(" + self(om.member) + ".index() == " + idx + " && " + get +
                                         ") ? &*" + get + " : nullptr"
                                   : self(om.member) + ".index() == " + idx + " ? &" + get + " : nullptr";
        s += "inline const " + t + "* " + q + a->member + "() const { return " + ptr + "; }\n";
        s += "inline " + t + "* " + q + a->member + "() { return " + ptr + "; }\n";
        if (a->boxed) {
          s += "inline " + t + "& " + q + "set_" + a->fd->name() + "() { return " + self(om.member) +
               ".emplace<" + idx + ">().emplace(); }\n";
          s += "inline " + t + "& " + q + "set_" + a->fd->name() + "(" + t + " v) { return " +
               self(om.member) + ".emplace<" + idx + ">().emplace(std::move(v)); }\n";
        } else {
          s += "inline " + t + "& " + q + "set_" + a->fd->name() + "() { return " + self(om.member) +
               ".emplace<" + idx + ">(); }\n";
          s += "inline " + t + "& " + q + "set_" + a->fd->name() + "(" + t + " v) { return " +
               self(om.member) + ".emplace<" + idx + ">(std::move(v)); }\n";
        }
      }
    }
    if (!s.empty()) s += "\n";
    return s;
  }

  std::string message_defs(const MessageModel& mm) {
    std::string q = mm.name + "::";
    std::string r = "::base::Result<" + mm.name + ", ::norla::proto::DecodeError>";
    std::string s;
    s += encoded_len(mm);
    s += encode_raw(mm);
    s += r + " " + q + "decode(const ::base::Bytes& buf) {\n  return ::norla::proto::decode_message<" +
         mm.name + ">(buf);\n}\n\n";
    s += r + " " + q + "decode(std::span<const std::uint8_t> buf) {\n" +
         "  return ::norla::proto::decode_message<" + mm.name + ">(buf);\n}\n\n";
    s += merge_field(mm);
    s += "bool " + q + "merge_fields(::norla::proto::Decoder& d, const std::uint8_t* limit, int budget) {\n"
         "  while (d.pos() < limit) {\n"
         "    std::uint32_t field;\n"
         "    ::norla::proto::WireType wire_type;\n"
         "    if (!d.read_key(field, wire_type)) return false;\n"
         "    if (!merge_field(field, wire_type, d, budget)) return false;\n"
         "  }\n"
         "  return true;\n"
         "}\n\n";
    s += debug(mm);
    return s;
  }

  // Runs of consecutive alternatives (in field-number order) of one oneof
  // are written as one switch.
  template <typename Emit, typename EmitAlt>
  std::string by_number(const MessageModel& mm, Emit emit, EmitAlt emit_alt) {
    std::string s;
    const auto& fs = mm.by_number;
    for (std::size_t i = 0; i < fs.size();) {
      const FieldModel& f = *fs[i];
      if (f.shape != Shape::OneofAlt) {
        s += emit(f);
        ++i;
        continue;
      }
      s += "  switch (" + self(f.oneof_member) + ".index()) {\n";
      std::size_t j = i;
      for (; j < fs.size() && fs[j]->shape == Shape::OneofAlt &&
             fs[j]->oneof_member == f.oneof_member;
           ++j) {
        const FieldModel& a = *fs[j];
        s += "    case " + std::to_string(a.variant_index) + ": {\n";
        if (a.boxed) {
          s += "      if (!std::get<" + std::to_string(a.variant_index) + ">(" + self(a.oneof_member) +
               ")) break;\n";
        }
        s += emit_alt(a);
        s += "      break;\n    }\n";
      }
      s += "    default: break;\n  }\n";
      i = j;
    }
    return s;
  }

  std::string encoded_len(const MessageModel& mm) {
    std::string body = by_number(
        mm,
        [](const FieldModel& f) -> std::string {
          std::string ks = key_size(f);
          const std::string& m = self(f.member);
          switch (f.shape) {
            case Shape::Plain:
              return "  if (!" + f.codec + "::is_default(" + m + ")) n += " + ks + " + " + f.codec +
                     "::size(" + m + ");\n";
            case Shape::Optional:
            case Shape::Message:
              return "  if (" + m + ") n += " + ks + " + " + f.codec + "::size(*" + m + ");\n";
            case Shape::Repeated:
              return "  for (const auto& e : " + m + ") n += " + ks + " + " + f.codec + "::size(e);\n";
            case Shape::Packed:
              return "  if (!" + m + ".empty()) {\n    std::size_t l = " + f.codec + "::packed_size(" +
                     m + ");\n    n += " + ks + " + ::norla::proto::varint_size(l) + l;\n  }\n";
            case Shape::Map:
              return "  for (const auto& [k, v] : " + m + ") {\n    std::size_t l = "
                     "::norla::proto::map_entry_len<" + f.key_codec + ", " + f.value_codec +
                     ">(k, v);\n    n += " + ks + " + ::norla::proto::varint_size(l) + l;\n  }\n";
            case Shape::OneofAlt:
              break;
          }
          return "";
        },
        [](const FieldModel& a) {
          return "      n += " + key_size(a) + " + " + a.codec + "::size(" + alt_value(a) + ");\n";
        });
    return "std::size_t " + mm.name + "::encoded_len() const {\n  std::size_t n = 0;\n" + body +
           "  return n;\n}\n\n";
  }

  std::string encode_raw(const MessageModel& mm) {
    std::string body = by_number(
        mm,
        [](const FieldModel& f) -> std::string {
          const std::string& m = self(f.member);
          switch (f.shape) {
            case Shape::Plain:
              return "  if (!" + f.codec + "::is_default(" + m + ")) {\n    " + write_key(f) +
                     "    p = " + f.codec + "::write(p, " + m + ");\n  }\n";
            case Shape::Optional:
            case Shape::Message:
              return "  if (" + m + ") {\n    " + write_key(f) + "    p = " + f.codec +
                     "::write(p, *" + m + ");\n  }\n";
            case Shape::Repeated:
              return "  for (const auto& e : " + m + ") {\n    " + write_key(f) + "    p = " +
                     f.codec + "::write(p, e);\n  }\n";
            case Shape::Packed:
              return "  if (!" + m + ".empty()) {\n    " + write_key(f) +
                     "    p = ::norla::proto::write_varint(p, " + f.codec + "::packed_size(" + m +
                     "));\n    for (auto e : " + m + ") p = " + f.codec + "::write(p, e);\n  }\n";
            case Shape::Map:
              return "  for (const auto& [k, v] : " + m + ") {\n    " + write_key(f) +
                     "    p = ::norla::proto::write_map_entry<" + f.key_codec + ", " +
                     f.value_codec + ">(p, k, v);\n  }\n";
            case Shape::OneofAlt:
              break;
          }
          return "";
        },
        [](const FieldModel& a) {
          return "      " + write_key(a) + "      p = " + a.codec + "::write(p, " + alt_value(a) +
                 ");\n";
        });
    return "std::uint8_t* " + mm.name + "::encode_raw(std::uint8_t* p) const {\n" + body +
           "  return p;\n}\n\n";
  }

  std::string merge_field(const MessageModel& mm) {
    std::string s = "bool " + mm.name +
                    "::merge_field(std::uint32_t field, ::norla::proto::WireType wire_type,\n"
                    "                   ::norla::proto::Decoder& d, int budget) {\n";
    std::string cases;
    for (const auto* fp : mm.by_number) {
      const FieldModel& f = *fp;
      std::string ctx = " || d.add_context(kMessageName, " + quote(f.context) + ");\n";
      cases += "    case " + std::to_string(f.fd->number()) + ":\n";
      std::string target;
      switch (f.shape) {
        case Shape::Plain: target = self(f.member); break;
        case Shape::Optional:
        case Shape::Message: target = "::norla::proto::present(" + self(f.member) + ")"; break;
        case Shape::Repeated:
          cases += "      return (::norla::proto::add_element(d, " + self(f.member) + ") && " + f.codec +
                   "::merge(d, " + self(f.member) + ".back(), wire_type, budget))" + ctx;
          continue;
        case Shape::OneofAlt:
          target = "::norla::proto::select<" + std::to_string(f.variant_index) + ">(" +
                   self(f.oneof_member) + ")";
          if (f.boxed) target = "::norla::proto::present(" + target + ")";
          break;
        case Shape::Packed:
          cases += "      return " + f.codec + "::merge_repeated(d, " + self(f.member) + ", wire_type)" + ctx;
          continue;
        case Shape::Map:
          cases += "      return ::norla::proto::merge_map_entry<" + f.key_codec + ", " +
                   f.value_codec + ">(d, " + self(f.member) + ", wire_type, budget)" + ctx;
          continue;
      }
      cases += "      return " + f.codec + "::merge(d, " + target + ", wire_type, budget)" + ctx;
    }
    if (!cases.empty()) s += "  switch (field) {\n" + cases + "    default:\n      break;\n  }\n";
    s += "  return d.skip_field(field, wire_type, budget);\n}\n\n";
    return s;
  }

  std::string debug(const MessageModel& mm) {
    std::string s = "std::string " + mm.name +
                    "::debug_text() const {\n  std::string out;\n  append_debug_text(out);\n"
                    "  return out;\n}\n\n";
    s += "void " + mm.name + "::append_debug_text(std::string& out) const {\n";
    std::string body;
    bool first = true;
    std::set<const pb::OneofDescriptor*> done;
    for (const auto& f : mm.fields) {
      std::string fname;
      if (f.shape == Shape::OneofAlt) {
        const auto* od = f.fd->real_containing_oneof();
        if (!done.insert(od).second) continue;
        const OneofModel& om = oneof_of(mm, od);
        body += "  ::norla::proto::append_field_name(out, " + std::string(first ? "true" : "false") +
                ", " + quote(od->name()) + ");\n";
        body += "  switch (" + self(om.member) + ".index()) {\n";
        for (const auto* a : om.alternatives) {
          body += "    case " + std::to_string(a->variant_index) + ":\n";
          body += "      out += " + quote(a->fd->name() + "(") + ";\n";
          body += "      append_debug(out, std::get<" + std::to_string(a->variant_index) + ">(" +
                  self(om.member) + "));\n";
          body += "      out += ')';\n      break;\n";
        }
        body += "    default:\n      out += \"None\";\n  }\n";
      } else {
        body += "  ::norla::proto::append_field_name(out, " + std::string(first ? "true" : "false") +
                ", " + quote(f.fd->name()) + ");\n";
        body += "  append_debug(out, " + self(f.member) + ");\n";
      }
      first = false;
    }
    if (!body.empty()) s += "  using ::norla::proto::append_debug;\n";
    s += "  out += " + quote(mm.d->name() + "{") + ";\n" + body + "  out += '}';\n}\n\n";
    return s;
  }

  static const OneofModel& oneof_of(const MessageModel& mm, const pb::OneofDescriptor* od) {
    for (const auto& om : mm.oneofs) {
      if (om.od == od) return om;
    }
    return mm.oneofs.front();
  }

  const FileModel& m_;
};

}  // namespace

std::string records_header(const FileModel& m) { return FileWriter(m).header(); }
std::string records_source(const FileModel& m) { return FileWriter(m).source(); }

}  // namespace protoc_gen_norla
