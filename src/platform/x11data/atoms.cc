/*
 * Turns names into X atoms and atoms back into names over one connection, keeping the answers in
 * two maps so that repeated questions need no round trip. A media type passes a length and syntax
 * check, then the cache, then a lookup that cannot create, and only then spends a unit of the
 * shared budget to be created. Fixed names skip the checks and the budget. Calls that miss the
 * cache block until the server replies.
 */
#include "platform/x11data/atoms.h"

#include <cstdlib>

namespace platform::x11data {

namespace {

bool is_token_char(unsigned char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  // Neither '/' nor ';' nor the space is listed, so these can act as separators.
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return kSpecials.find(static_cast<char>(ch)) != std::string_view::npos;
}

bool all_tokens(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char ch : s) {
    if (!is_token_char(ch)) return false;
  }
  return true;
}

// Every character decodes as UTF-8 and is at least U+0020, outside U+007F to
// U+009F.
bool printable_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      cp = b, n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F, n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F, n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07, n = 4;
    } else {
      // A stray continuation byte, 0xC0, 0xC1 or anything above 0xF4 cannot start a character.
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses over-long forms, surrogates and values past U+10FFFF: E0 80 AF would decode to 0x2F,
    // which is below 0x800.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool is_valid_media_type(std::string_view text) {
  std::string_view essence = text.substr(0, text.find(';'));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  // A second slash lands in the subtype, where it is no token character, so "text/pl/ain" fails.
  if (!all_tokens(essence.substr(0, slash)) || !all_tokens(essence.substr(slash + 1))) return false;
  return printable_utf8(text);
}

std::shared_ptr<AtomBudget> AtomBudget::process() {
  static const auto budget = std::make_shared<AtomBudget>(kProcessLimit);
  return budget;
}

bool AtomBudget::take() {
  std::size_t left = left_.load();
  while (left > 0) {
    // A failed exchange reloads `left`, so the loop retries with the current count and stops at
    // zero instead of wrapping.
    if (left_.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

std::optional<xcb_atom_t> Atoms::intern(std::string_view name, bool only_if_exists) {
  auto cookie = xcb_intern_atom(c_, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c_, cookie, nullptr);
  if (!reply) return std::nullopt;
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  // With only_if_exists set, the server answers None for an unknown name. Nothing is cached then,
  // so the next call asks again.
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  std::string key(name);
  // The key is copied here and moved away on the next line, so the order matters.
  by_atom_.emplace(atom, key);
  by_name_.emplace(std::move(key), atom);
  return atom;
}

xcb_atom_t Atoms::get(std::string_view name) {
  if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) return it->second;
  return intern(name, false).value_or(XCB_ATOM_NONE);
}

std::optional<xcb_atom_t> Atoms::media_type(std::string_view type) {
  if (type.size() > kMaxNameBytes || !is_valid_media_type(type)) return std::nullopt;
  if (auto it = by_name_.find(std::string(type)); it != by_name_.end()) return it->second;
  // A name the server already knows costs nothing.
  if (auto known = intern(type, true)) return known;
  if (!budget_->take()) return std::nullopt;
  return intern(type, false);
}

std::vector<std::string> Atoms::names(std::span<const xcb_atom_t> atoms) {
  // Foreign names are cached only up to a bound: a peer can make atoms.
  static constexpr std::size_t kCacheLimit = 4096;
  std::vector<std::string> out(atoms.size());
  std::vector<std::pair<std::size_t, xcb_get_atom_name_cookie_t>> pending;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (auto it = by_atom_.find(atoms[i]); it != by_atom_.end()) {
      out[i] = it->second;
    } else if (atoms[i] != XCB_ATOM_NONE) {
      // The requests all go out before the first reply is awaited; the index puts each name back
      // at its atom's place.
      pending.emplace_back(i, xcb_get_atom_name(c_, atoms[i]));
    }
  }
  for (auto& [i, cookie] : pending) {
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(c_, cookie, nullptr);
    if (!reply) continue;
    out[i].assign(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    // Past the bound, names are still returned but no longer remembered.
    if (by_atom_.size() < kCacheLimit) {
      by_atom_.emplace(atoms[i], out[i]);
      by_name_.emplace(out[i], atoms[i]);
    }
  }
  return out;
}

}  // namespace platform::x11data
