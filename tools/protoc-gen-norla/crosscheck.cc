#include "crosscheck.h"

namespace protoc_gen_norla {

namespace {

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string xns(const pb::Descriptor* d) { return qualified_namespace(d->file()) + "crosscheck::"; }

class CrosscheckWriter {
 public:
  explicit CrosscheckWriter(const FileModel& m) : m_(m) {}

  std::string header() {
    std::string h = "// Generated from " + m_.file->name() +
                    " by protoc-gen-norla. Test-only: converts records to and from\n"
                    "// libprotobuf messages for the cross-check against stock protobuf.\n";
    h += "#pragma once\n\n#include \"" + file_stem(m_.file) + ".pb.h\"\n";
    h += "#include \"norla/proto/crosscheck/registry.h\"\n";
    for (int i = 0; i < m_.file->dependency_count(); ++i) {
      h += "#include \"" + file_stem(m_.file->dependency(i)) + ".pb.crosscheck.h\"\n";
    }
    h += "\n" + namespace_open(m_.file) + "namespace crosscheck {\n\n";
    for (const auto& mm : m_.messages) {
      std::string t = qualified_type_name(mm.d);
      h += "void to_message(const " + t + "& in, ::google::protobuf::Message& out);\n";
      h += "void from_message(const ::google::protobuf::Message& in, " + t + "& out);\n";
    }
    h += "\n}  // namespace crosscheck\n" + namespace_close(m_.file);
    h += "\nnamespace norla::proto::crosscheck {\n";
    h += "void register_" + file_identifier(m_.file) + "(Registry& registry);\n";
    h += "}  // namespace norla::proto::crosscheck\n";
    return h;
  }

  std::string source() {
    std::string s = "// Generated from " + m_.file->name() + " by protoc-gen-norla. Test-only.\n";
    s += "#include \"" + file_stem(m_.file) + ".pb.crosscheck.h\"\n\n";
    s += namespace_open(m_.file) + "namespace crosscheck {\n\n";
    s += "namespace cc = ::norla::proto::crosscheck;\n\n";
    for (const auto& mm : m_.messages) s += to_message(mm) + from_message(mm);
    s += "}  // namespace crosscheck\n" + namespace_close(m_.file);
    s += "\nnamespace norla::proto::crosscheck {\n";
    s += "void register_" + file_identifier(m_.file) + "(Registry& registry) {\n";
    for (const auto& mm : m_.messages) {
      std::string t = qualified_type_name(mm.d);
      s += "  registry.add(" + quote(mm.d->full_name()) + ", " + quote(m_.file->name()) +
           ", converter_for<" + t + ">(&" + xns(mm.d) + "to_message, &" + xns(mm.d) +
           "from_message));\n";
    }
    s += "}\n}  // namespace norla::proto::crosscheck\n";
    return s;
  }

 private:
  // Writes one value `v` of field `fd` into field `number` of message `msg`
  // (`add` for list elements).
  static std::string put(const pb::FieldDescriptor* fd, const std::string& msg, int number,
                         const std::string& v, bool add) {
    std::string n = std::to_string(number);
    if (fd->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      return xns(fd->message_type()) + "to_message(" + v + ", cc::" +
             (add ? "add_message(" : "mutable_message(") + msg + ", " + n + "));";
    }
    if (fd->type() == pb::FieldDescriptor::TYPE_ENUM) {
      return std::string("cc::") + (add ? "add_enum(" : "set_enum(") + msg + ", " + n +
             ", static_cast<int>(" + v + "));";
    }
    return std::string("cc::") + (add ? "add(" : "set(") + msg + ", " + n + ", " + v + ");";
  }

  // Reads field `number` of `msg` (element `i` when `index` is given) into `target`.
  static std::string take(const pb::FieldDescriptor* fd, const std::string& msg, int number,
                          const std::string& target, const std::string& index = "") {
    std::string n = std::to_string(number);
    std::string at = index.empty() ? "" : ", " + index;
    std::string rep = index.empty() ? "" : "repeated_";
    if (fd->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      return xns(fd->message_type()) + "from_message(cc::get_" + rep + "message(" + msg + ", " +
             n + at + "), " + target + ");";
    }
    if (fd->type() == pb::FieldDescriptor::TYPE_ENUM) {
      return target + " = static_cast<" + value_cpp_type(fd) + ">(cc::get_" + rep + "enum(" +
             msg + ", " + n + at + "));";
    }
    return target + " = cc::get_" + rep + "value<" + value_cpp_type(fd) + ">(" + msg + ", " + n +
           at + ");";
  }

  std::string to_message(const MessageModel& mm) {
    std::string s = "void to_message(const " + qualified_type_name(mm.d) +
                    "& in, ::google::protobuf::Message& out) {\n";
    std::string body;
    for (const auto& f : mm.fields) {
      int n = f.fd->number();
      std::string m = "in." + f.member;
      switch (f.shape) {
        case Shape::Plain:
          body += "  " + put(f.fd, "out", n, m, false) + "\n";
          break;
        case Shape::Optional:
        case Shape::Message:
          body += "  if (" + m + ") " + put(f.fd, "out", n, "*" + m, false) + "\n";
          break;
        case Shape::Repeated:
        case Shape::Packed:
          body += "  for (const auto& e : " + m + ") " + put(f.fd, "out", n, "e", true) + "\n";
          break;
        case Shape::Map:
          body += "  for (const auto& [k, v] : " + m + ") {\n";
          body += "    auto& entry = cc::add_message(out, " + std::to_string(n) + ");\n";
          body += "    " + put(f.key_fd, "entry", 1, "k", false) + "\n";
          body += "    " + put(f.value_fd, "entry", 2, "v", false) + "\n  }\n";
          break;
        case Shape::OneofAlt: {
          std::string idx = std::to_string(f.variant_index);
          std::string get = "std::get<" + idx + ">(in." + f.oneof_member + ")";
          std::string cond = "in." + f.oneof_member + ".index() == " + idx;
          if (f.boxed) cond += " && " + get;
          body += "  if (" + cond + ") " + put(f.fd, "out", n, f.boxed ? "*" + get : get, false) +
                  "\n";
          break;
        }
      }
    }
    if (body.empty()) body = "  (void)in;\n  (void)out;\n";
    return s + body + "}\n\n";
  }

  std::string from_message(const MessageModel& mm) {
    std::string s = "void from_message(const ::google::protobuf::Message& in, " +
                    qualified_type_name(mm.d) + "& out) {\n";
    std::string body;
    for (const auto& f : mm.fields) {
      int n = f.fd->number();
      std::string ns = std::to_string(n);
      std::string m = "out." + f.member;
      switch (f.shape) {
        case Shape::Plain:
          body += "  " + take(f.fd, "in", n, m) + "\n";
          break;
        case Shape::Optional:
          body += "  if (cc::has(in, " + ns + ")) " + take(f.fd, "in", n, "::norla::proto::present(" + m + ")") + "\n";
          break;
        case Shape::Message:
          body += "  if (cc::has(in, " + ns + ")) " +
                  take(f.fd, "in", n, "::norla::proto::present(" + m + ")") + "\n";
          break;
        case Shape::Repeated:
        case Shape::Packed:
          body += "  for (int i = 0; i < cc::size(in, " + ns + "); ++i) " +
                  take(f.fd, "in", n, m + ".emplace_back()", "i") + "\n";
          break;
        case Shape::Map:
          body += "  for (int i = 0; i < cc::size(in, " + ns + "); ++i) {\n";
          body += "    const auto& entry = cc::get_repeated_message(in, " + ns + ", i);\n";
          body += "    " + f.key_type + " k{};\n    " + f.value_type + " v{};\n";
          body += "    " + take(f.key_fd, "entry", 1, "k") + "\n";
          body += "    " + take(f.value_fd, "entry", 2, "v") + "\n";
          body += "    " + m + ".insert_or_assign(std::move(k), std::move(v));\n  }\n";
          break;
        case Shape::OneofAlt: {
          std::string sel = "::norla::proto::select<" + std::to_string(f.variant_index) +
                            ">(out." + f.oneof_member + ")";
          if (f.boxed) sel = "::norla::proto::present(" + sel + ")";
          body += "  if (cc::oneof_case(in, " + quote(f.fd->real_containing_oneof()->name()) +
                  ") == " + ns + ") " + take(f.fd, "in", n, sel) + "\n";
          break;
        }
      }
    }
    if (body.empty()) body = "  (void)in;\n  (void)out;\n";
    return s + body + "}\n\n";
  }

  const FileModel& m_;
};

}  // namespace

std::string crosscheck_header(const FileModel& m) { return CrosscheckWriter(m).header(); }
std::string crosscheck_source(const FileModel& m) { return CrosscheckWriter(m).source(); }

}  // namespace protoc_gen_norla
