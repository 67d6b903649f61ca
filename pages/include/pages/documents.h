#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The documents of the program's pages (panel, island, terminal) and
// everything they load, built into the program.
namespace pages {

struct Document {
  std::span<const std::uint8_t> bytes;
  std::string_view mime;  // with its charset for text
};

// The document a page addresses by `name` ("panel.html", "shared.js", ...);
// none for any other name.
std::optional<Document> document(std::string_view name);

// Every name `document` knows, in ascending order.
std::span<const std::string_view> document_names();

}  // namespace pages
