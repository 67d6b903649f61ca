/*
 * Turns the applications a session reports into panel entries with a label, a detail line, search
 * text and an icon. Applications marked as not for display are dropped, and the rest are sorted by
 * lower-cased label. The icon choice also works on its own and names its result by a digest, so
 * equal data without a supplied hash gets an equal name. Nothing here keeps state between calls.
 */
#include "app/controller/applications.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/utf8.h"

namespace app::controller {

namespace {

// The high half of each byte comes first: 0x01 0xab gives "01ab".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(std::span<const std::uint8_t>(digest, len));
}

std::uint32_t width_of(const vd::Image& image) { return image.size ? image.size->width : 0; }

}  // namespace

// Widths 16, 48 and 256 asked for at 40 give 48: the smallest that is large enough, and the
// earlier one on equal widths because the comparison is strict. An image without a size cannot win
// that pass, but counts as 0 when the smallest is wanted.
std::optional<IconRef> digest_name(const std::vector<vd::Image>& images, std::uint32_t width) {
  const vd::Image* chosen = nullptr;
  if (width > 0) {
    for (const auto& image : images) {
      if (image.data.empty() || !image.size || image.size->width < width) continue;
      if (!chosen || image.size->width < chosen->size->width) chosen = &image;
    }
  } else {
    for (const auto& image : images) {
      if (image.data.empty()) continue;
      if (!chosen || width_of(image) < width_of(*chosen)) chosen = &image;
    }
  }
  // With only 16 and 32 at width 40, the pass above chooses nothing and 32 is taken here. For
  // width 0 this pass adds nothing, since an image with data would already have been chosen.
  if (!chosen) {
    // Nothing large enough: the largest, the later one on equal widths.
    for (const auto& image : images) {
      if (image.data.empty()) continue;
      if (!chosen || width_of(image) >= width_of(*chosen)) chosen = &image;
    }
  }
  if (!chosen) return std::nullopt;
  IconRef icon;
  icon.name = chosen->content_hash.empty() ? sha256_hex(chosen->data) : hex(chosen->content_hash);
  icon.mime_type = chosen->mime_type.empty() ? "image/png" : chosen->mime_type;
  icon.bytes = chosen->data;
  return icon;
}

ApplicationEntry application_entry_view(const apps::Application& app) {
  ApplicationEntry e;
  e.id = app.desktop_file_id;
  e.label = app.display_name.empty() ? app.desktop_file_id : app.display_name;
  e.detail = app.generic_name.empty() ? app.comment : app.generic_name;
  std::string keywords;
  for (std::size_t i = 0; i < app.keywords.size(); ++i) {
    if (i > 0) keywords += '\n';
    keywords += app.keywords[i];
  }
  // The newlines keep the end of one field from running into the start of the next; an empty field
  // still leaves its newline.
  e.search = base::to_lower_utf8(app.display_name + "\n" + app.generic_name + "\n" + app.comment + "\n" +
                                 app.desktop_file_id + "\n" + keywords);
  if (app.icon) e.icon = digest_name(app.icon->images, 40);
  return e;
}

bool lowercase_less(std::string_view a, std::string_view b) {
  return base::to_lower_utf8(a) < base::to_lower_utf8(b);
}

std::vector<ApplicationEntry> launchable_applications(const std::vector<apps::Application>& list) {
  struct Keyed {
    std::string key;
    ApplicationEntry entry;
  };
  std::vector<Keyed> keyed;
  for (const auto& app : list) {
    if (app.no_display) continue;
    ApplicationEntry e = application_entry_view(app);
    // The key is made before the entry is moved, and once per entry instead of at each comparison
    // of the sort.
    std::string key = base::to_lower_utf8(e.label);
    keyed.push_back({std::move(key), std::move(e)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<ApplicationEntry> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.entry));
  return out;
}

// The result points into the caller's vector, so it is valid only until that vector is changed or
// destroyed.
const ApplicationEntry* find_listed_by_id(const std::vector<ApplicationEntry>* list, std::string_view id) {
  if (!list) return nullptr;
  for (const auto& e : *list) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace app::controller
