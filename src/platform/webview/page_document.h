#pragma once

#include <optional>
#include <string>
#include <string_view>

// The bytes of the program's pages, handed to the web view from memory: the
// page files are never read at run time.
namespace platform::webview {

struct PageDocument {
  std::string bytes;
  std::string media_type;  // "text/html; charset=utf-8"
};

// Looks documents up by name ("panel.html"). Called from the web view's own
// thread, so implementations must be safe to read from any thread.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  virtual std::optional<PageDocument> find(std::string_view name) const = 0;
};

// Served with every document: nothing but inline styles, inline scripts and
// data: images.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:";

}  // namespace platform::webview
