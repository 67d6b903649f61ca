#pragma once

#include <optional>
#include <string_view>

#include "platform/webview/page_document.h"

namespace app::bindings {

// Sent with every document. Each page narrows it further with its own
// policy (only the terminal's styles may be inline); a page's scripts and
// style sheets are its own files from the same origin.
inline constexpr std::string_view kPagesContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src data:";

// The page documents built into the program, as the web view asks for them.
// Reads constant tables only, so any thread may call it.
class EmbeddedDocuments final : public platform::webview::DocumentSource {
 public:
  std::optional<platform::webview::PageDocument> find(std::string_view name) const override;
};

}  // namespace app::bindings
