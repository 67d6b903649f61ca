/*
 * Derives every C++ name, and the names shown in decode errors, from descriptor names. Case
 * conversions all go through one word splitter, so they agree on where words begin. Type names are
 * built from the name without its package, plus the file's namespace. Names that would clash with
 * a C++ keyword or a generated member get a trailing underscore. The functions keep no state
 * beyond two constant keyword tables, and the same descriptor gives the same name wherever it is
 * referenced.
 */
#include "names.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace protoc_gen_norla {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and a negative char is valid
// input.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Splits an identifier into words at underscores and case changes.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' || c == '.') {
      // A moved-from string has unspecified contents, hence the clear() after each move. Testing
      // for empty first means leading or doubled separators yield no empty words.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    // A non-empty `cur` means the previous character was appended to it, so s[i - 1] exists and is
    // not a separator.
    if (!cur.empty() && is_upper(c)) {
      char prev = s[i - 1];
      bool next_lower = i + 1 < s.size() && is_lower(s[i + 1]);
      // An upper-case letter starts a word after a lower-case letter or digit, or when it ends a
      // run of capitals. In "HTTPMethod" the M follows P and precedes e, giving "HTTP" and
      // "Method"; the inner T, T and P do not split.
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) {
        out.push_back(std::move(cur));
        cur.clear();
      }
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The transparent comparator lets the set be searched with other string types. Any new member
// added to every generated record belongs here too, or a field of that name would clash with it.
const std::set<std::string, std::less<>>& cpp_keywords() {
  static const std::set<std::string, std::less<>> k = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
      "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
      "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
      "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
      "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
      "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
      "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
      "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
      "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
      "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq", "NULL", "errno",
      "assert",
      // Members every generated record has.
      "encoded_len", "encode_raw", "encode", "decode", "merge_field", "merge_fields",
      "debug_text", "append_debug_text", "kMessageName", "kFullName"};
  return k;
}

const std::set<std::string, std::less<>>& rust_raw_keywords() {
  static const std::set<std::string, std::less<>> k = {
      "as", "break", "const", "continue", "else", "enum", "false", "fn", "for", "if", "impl",
      "in", "let", "loop", "match", "mod", "move", "mut", "pub", "ref", "return", "static",
      "struct", "trait", "true", "type", "unsafe", "use", "where", "while", "dyn", "abstract",
      "become", "box", "do", "final", "macro", "override", "priv", "typeof", "unsized",
      "virtual", "yield", "async", "await", "try"};
  return k;
}

// Only a whole-name match counts: "class" becomes "class_", while "class_id" is unchanged.
std::string escape_cpp(std::string_view s) {
  std::string out(s);
  if (cpp_keywords().count(out)) out += '_';
  return out;
}

std::string flattened(const std::string& full_name, const std::string& package) {
  // The extra character is the dot after the package: with package "a.b", "a.b.Outer.Inner" leaves
  // "Outer.Inner" and then "Outer_Inner".
  std::string rel = package.empty() ? full_name : full_name.substr(package.size() + 1);
  std::replace(rel.begin(), rel.end(), '.', '_');
  return escape_cpp(rel);
}

bool is_google_package(const pb::FileDescriptor* file) {
  // rfind with position 0 is a prefix test. The dot in it keeps a package such as "googlex" from
  // matching.
  return file->package() == "google" || file->package().rfind("google.", 0) == 0;
}

}  // namespace

std::string upper_snake(std::string_view camel) {
  std::string out;
  for (const auto& w : words(camel)) {
    if (!out.empty()) out += '_';
    for (char c : w) out += to_upper(c);
  }
  return out;
}

std::string camel_case(std::string_view snake) {
  std::string out;
  for (const auto& w : words(snake)) {
    bool first = true;
    for (char c : w) {
      // Letters after the first are lowered, so acronyms lose their capitals: "HTTP_METHOD"
      // becomes "HttpMethod".
      out += first ? to_upper(c) : to_lower(c);
      first = false;
    }
  }
  return out;
}

std::string context_name(std::string_view name) {
  std::string out;
  for (const auto& w : words(name)) {
    if (!out.empty()) out += '_';
    for (char c : w) out += to_lower(c);
  }
  // The lookup uses the finished snake-case form, so "Type" also becomes "r#type". The four words
  // below get an underscore instead, as in "self_".
  if (rust_raw_keywords().count(out)) return "r#" + out;
  if (out == "self" || out == "super" || out == "extern" || out == "crate") out += '_';
  return out;
}

// Keeps the schema's spelling and does no word splitting, unlike context_name.
std::string cpp_member_name(std::string_view name) { return escape_cpp(name); }

std::string cpp_namespace(const pb::FileDescriptor* file) {
  std::string out;
  std::string_view pkg = file->package();
  while (!pkg.empty()) {
    std::size_t dot = pkg.find('.');
    if (!out.empty()) out += "::";
    // Each part is escaped separately, so "a.new.v1" becomes "a::new_::v1". With no dot left,
    // substr takes the whole remainder.
    out += escape_cpp(pkg.substr(0, dot));
    pkg = dot == std::string_view::npos ? std::string_view() : pkg.substr(dot + 1);
  }
  return out;
}

std::string namespace_open(const pb::FileDescriptor* file) {
  std::string out = "namespace " + cpp_namespace(file) + " {\n";
  // namespace_close and qualified_namespace test the same condition; all three have to change
  // together.
  if (is_google_package(file)) out += "inline namespace norla_pb {\n";
  return out;
}

std::string namespace_close(const pb::FileDescriptor* file) {
  std::string out;
  if (is_google_package(file)) out += "}  // inline namespace norla_pb\n";
  out += "}  // namespace " + cpp_namespace(file) + "\n";
  return out;
}

std::string qualified_namespace(const pb::FileDescriptor* file) {
  std::string out = "::" + cpp_namespace(file) + "::";
  // The inline namespace is spelled out because, with a protobuf library's class of the same name
  // in view, the shorter name would be ambiguous.
  if (is_google_package(file)) out += "norla_pb::";
  return out;
}

std::string cpp_type_name(const pb::Descriptor* d) {
  return flattened(d->full_name(), d->file()->package());
}
std::string cpp_type_name(const pb::EnumDescriptor* e) {
  return flattened(e->full_name(), e->file()->package());
}
std::string qualified_type_name(const pb::Descriptor* d) {
  return qualified_namespace(d->file()) + cpp_type_name(d);
}
std::string qualified_type_name(const pb::EnumDescriptor* e) {
  return qualified_namespace(e->file()) + cpp_type_name(e);
}

std::optional<std::string> enum_value_cpp_name(const pb::EnumValueDescriptor* v) {
  std::string prefix = upper_snake(v->type()->name()) + "_";
  const std::string& name = v->name();
  // No enumerator is produced for this value, and callers must skip it.
  if (name == prefix + "UNNAMED_ZERO") return std::nullopt;
  std::string_view rest = name;
  // Keep the prefix where removing it would leave nothing or a leading digit.
  if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
      !is_digit(name[prefix.size()])) {
    // For an enum PopUp, POP_UP_OPEN becomes "Open". For HttpVersion, HTTP_VERSION_2 keeps its
    // prefix and becomes "HttpVersion2", since "2" is no identifier.
    rest.remove_prefix(prefix.size());
  }
  return camel_case(rest);
}

std::string file_stem(const pb::FileDescriptor* file) {
  std::string name = file->name();
  // The strict comparison leaves a file named just ".proto" unchanged, so the stem is not cut down
  // to nothing.
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".proto") == 0) {
    name.resize(name.size() - 6);
  }
  return name;
}

std::string file_identifier(const pb::FileDescriptor* file) {
  // The same as CMake's string(MAKE_C_IDENTIFIER), which names these
  // functions on the build side.
  std::string out;
  for (char c : file_stem(file)) {
    out += (is_lower(c) || is_upper(c) || is_digit(c)) ? c : '_';
  }
  // An identifier cannot start with a digit: "3d/a-b.proto" gives "_3d_a_b".
  if (!out.empty() && is_digit(out[0])) out.insert(out.begin(), '_');
  return out;
}

}  // namespace protoc_gen_norla
