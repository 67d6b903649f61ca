/*
 * Turns a mirrored notification into files and plain text that the desktop can show.
 * prepare_notification_files makes a new folder, sends each picture through
 * write_notification_image and the body through clean_notification_body, and returns them as one
 * shared value. That value owns the folder, so it is created before the first picture is written,
 * and an early return then removes whatever was there. Errors come back as texts in the Result,
 * and the first one ends the preparation.
 */
#include "app/shell/notification_files.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/utf8.h"
#include "desktop/session/draw/image_decoders.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct NamedReference {
  std::string_view name;
  std::uint32_t code_point;
};
// The references that notification bodies use in practice.
constexpr NamedReference kNamed[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},      {"apos", '\''},     {"nbsp", 0xa0},
    {"copy", 0xa9},    {"reg", 0xae},     {"trade", 0x2122}, {"hellip", 0x2026}, {"mdash", 0x2014},  {"ndash", 0x2013},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201c}, {"rdquo", 0x201d},  {"laquo", 0xab},    {"raquo", 0xbb},
    {"middot", 0xb7},  {"bull", 0x2022},  {"times", 0xd7},   {"divide", 0xf7},   {"deg", 0xb0},      {"plusmn", 0xb1},
    {"euro", 0x20ac},  {"pound", 0xa3},   {"yen", 0xa5},     {"cent", 0xa2},     {"sect", 0xa7},     {"para", 0xb6},
    {"larr", 0x2190},  {"rarr", 0x2192},  {"uarr", 0x2191},  {"darr", 0x2193},   {"hearts", 0x2665},
};

// Refuses zero, the surrogates d800 to dfff and what lies beyond 10ffff, none of which may go to
// append_utf8 from a reference.
bool valid_code_point(std::uint64_t cp) { return cp != 0 && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff); }

// Six random bytes become six characters, or nothing when RAND_bytes fails. The modulus must match
// the alphabet's 36 characters: byte 37 gives index 1, "b".
std::optional<std::string> random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::string out;
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 36]);
  return out;
}

// Null both for a missing icon and for one without images. The pointer leads into the
// notification, which must outlive its use.
const vd::Image* last_image(const std::optional<vd::Icon>& icon) {
  if (!icon || icon->images.empty()) return nullptr;
  return &icon->images.back();
}

}  // namespace

// Makes a single pass and never reads its own output again: "&amp;lt;" becomes "&lt;" and not "<".
// A "&" that starts no known reference is copied alone, and the scan goes on with the character
// after it.
std::string decode_character_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    // Longer than any reference here: not one.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    std::optional<std::uint32_t> cp;
    if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      // At 64 bits it holds the ten digits that the length limit allows, so valid_code_point sees
      // the true number and not one cut to 32 bits.
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      // The whole text must be digits: "&#12a;" stops at the "a" and stays as written.
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && valid_code_point(v)) {
        cp = static_cast<std::uint32_t>(v);
      }
    } else {
      for (const auto& n : kNamed) {
        if (n.name == ref) cp = n.code_point;
      }
    }
    if (!cp) {
      out.push_back(text[i++]);
      continue;
    }
    base::append_utf8(out, static_cast<char32_t>(*cp));
    i = semi + 1;
  }
  return out;
}

// Tags go first and references second. In the other order "&lt;b&gt;" would turn into a tag and
// vanish, where it should show as "<b>".
std::string clean_notification_body(std::string_view body) {
  std::string stripped;
  stripped.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '<' && i + 1 < body.size() && (body[i + 1] == '/' || is_ascii_letter(body[i + 1]))) {
      const std::size_t close = body.find('>', i + 1);
      // Without a ">" the "<" is ordinary text and is copied below.
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    stripped.push_back(body[i++]);
  }
  return decode_character_references(stripped);
}

// The file is opened only after all the checks and the decoding, so a refused picture leaves
// nothing in the folder.
base::Result<PreparedImage, std::string> write_notification_image(const fs::path& folder, std::string_view name,
                                                                  const vd::Image& image) {
  if (image.mime_type != "image/png") return base::make_unexpected("the notification image is not a PNG");
  if (image.data.size() == 0) return base::make_unexpected("the notification image is empty");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(image.data.data(), image.data.size(), digest);
  // The length is compared first, since memcmp reads 32 bytes from the given hash.
  if (image.content_hash.size() != SHA256_DIGEST_LENGTH ||
      std::memcmp(image.content_hash.data(), digest, SHA256_DIGEST_LENGTH) != 0) {
    return base::make_unexpected("the notification image does not match its digest");
  }
  auto decoded = desktop::session::decode_png(image.data.span());
  if (!decoded) return base::make_unexpected("the notification image could not be decoded: " + decoded.error());

  PreparedImage out;
  out.path = folder / std::string(name);
  out.width = decoded->width;
  out.height = decoded->height;
  out.rgba.assign(decoded->rgba.data(), decoded->rgba.data() + decoded->rgba.size());
  std::ofstream file(out.path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data.data()), static_cast<std::streamsize>(image.data.size()));
  // Closing flushes what is still buffered, so the stream is tested only afterwards. A failed open
  // shows up in the same test.
  file.close();
  if (!file) return base::make_unexpected("the notification image could not be written: " + out.path.string());
  return out;
}

base::Result<std::shared_ptr<PreparedNotificationFiles>, std::string> prepare_notification_files(
    const fs::path& directory, const notes::Notification& notification) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return base::make_unexpected("the notifications directory could not be created: " + ec.message());

  fs::path folder;
  for (int attempt = 0;; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return base::make_unexpected("no random bytes for a notification folder");
    folder = directory / (std::string(kNotificationFolderPrefix) + *suffix);
    // mkdir fails if the name exists, so success means the folder is new. Mode 0700 keeps other
    // users out of it.
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    // Only a name already taken is worth another try, up to nine in all; any other error would
    // come again.
    if (errno != EEXIST || attempt == 8) {
      return base::make_unexpected(std::string("the notification folder could not be created: ") +
                                   std::strerror(errno));
    }
  }
  // From here on the folder goes with the value, also on failure.
  auto files = std::make_shared<PreparedNotificationFiles>(folder);

  if (const vd::Image* icon = last_image(notification.app_icon)) {
    auto written = write_notification_image(folder, "app.png", *icon);
    if (!written) return base::make_unexpected(written.error());
    files->app_icon = std::move(*written);
  }
  if (notification.image) {
    auto written = write_notification_image(folder, "image.png", *notification.image);
    if (!written) return base::make_unexpected(written.error());
    files->image = std::move(*written);
  }
  for (std::size_t i = 0; i < notification.actions.size(); ++i) {
    std::optional<PreparedImage> icon;
    if (const vd::Image* image = last_image(notification.actions[i].icon)) {
      auto written = write_notification_image(folder, "action-" + std::to_string(i) + ".png", *image);
      if (!written) return base::make_unexpected(written.error());
      icon = std::move(*written);
    }
    // Pushed even when empty, so that action_icons[i] belongs to actions[i]. With an icon on the
    // third action alone, the list is empty, empty, picture.
    files->action_icons.push_back(std::move(icon));
  }
  files->body = clean_notification_body(notification.body);
  return files;
}

}  // namespace app::shell
