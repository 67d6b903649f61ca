/*
 * Looks a page up by name among the built-in documents and copies its bytes and MIME type into
 * strings the caller owns; an unknown name gives nullopt.
 */
#include "app/bindings/embedded_documents.h"

#include <string>

#include "pages/documents.h"

namespace app::bindings {

std::optional<platform::webview::PageDocument> EmbeddedDocuments::find(std::string_view name) const {
  auto document = pages::document(name);
  if (!document) return std::nullopt;
  return platform::webview::PageDocument{
      std::string(reinterpret_cast<const char*>(document->bytes.data()), document->bytes.size()),
      std::string(document->mime)};
}

}  // namespace app::bindings
