#include "marquen/release/index.h"

#include <array>
#include <cstddef>
#include <utility>

#include "norla/json/reader.h"

namespace marquen::release {

namespace {

using norla::json::Reader;

// The members of one object: which were seen, so that a repeated one and a
// missing required one are told.
template <std::size_t N>
class Members {
 public:
  explicit Members(std::array<std::string_view, N> names, std::array<bool, N> required)
      : names_(names), required_(required) {}

  // The index of `key`, N when it is not listed; a listed key met a second
  // time fails the reader.
  std::size_t find(Reader& r, std::string_view key, bool& ok) {
    ok = true;
    for (std::size_t i = 0; i < N; ++i) {
      if (names_[i] != key) continue;
      if (seen_[i]) ok = r.fail_duplicate(key);
      seen_[i] = true;
      return i;
    }
    return N;
  }

  bool finish(Reader& r) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (required_[i] && !seen_[i]) return r.fail_missing(names_[i]);
    }
    return true;
  }

 private:
  std::array<std::string_view, N> names_;
  std::array<bool, N> required_;
  std::array<bool, N> seen_{};
};

// The reader's containers expect the caller to have looked at what comes.
template <typename F>
bool object(Reader& r, F&& on_member) {
  if (r.peek() != Reader::Next::object) return r.fail_unexpected("an object");
  return r.read_object(std::forward<F>(on_member));
}

template <typename F>
bool array(Reader& r, F&& on_element) {
  if (r.peek() != Reader::Next::array) return r.fail_unexpected("an array");
  return r.read_array(std::forward<F>(on_element));
}

bool read_optional_text(Reader& r, std::optional<std::string>& out) {
  bool was_null = false;
  if (!r.read_null_if_present(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  std::string s;
  if (!r.read_string(s, "a string or null")) return false;
  out = std::move(s);
  return true;
}

bool read_texts(Reader& r, std::vector<std::string>& out) {
  return array(r, [&](std::size_t) {
    std::string s;
    if (!r.read_string(s)) return false;
    out.push_back(std::move(s));
    return true;
  });
}

bool read_signature(Reader& r, EnvelopeSignature& out) {
  Members<2> m({"keyid", "sig"}, {true, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.keyid);
      case 1: return ok && r.read_string(out.sig);
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

bool read_envelope_object(Reader& r, Envelope& out) {
  Members<3> m({"payloadType", "payload", "signatures"}, {true, true, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.payload_type);
      case 1: return ok && r.read_string(out.payload);
      case 2:
        return ok && array(r, [&](std::size_t) {
          EnvelopeSignature s;
          if (!read_signature(r, s)) return false;
          out.signatures.push_back(std::move(s));
          return true;
        });
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

bool read_channel(Reader& r, Channel& out) {
  Members<4> m({"version", "rollout_seconds", "minimum_version", "minimum_grace_seconds"},
               {true, true, false, false});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.version);
      case 1: return ok && r.read_u64(out.rollout_seconds);
      case 2: return ok && read_optional_text(r, out.minimum_version);
      case 3: return ok && r.read_u64(out.minimum_grace_seconds);
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

bool read_artifact(Reader& r, Artifact& out) {
  Members<7> m({"os", "arch", "format", "path", "size", "sha256", "unpacked_size"},
               {true, true, true, true, true, true, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.os);
      case 1: return ok && r.read_string(out.arch);
      case 2: return ok && r.read_string(out.format);
      case 3: return ok && r.read_string(out.path);
      case 4: return ok && r.read_u64(out.size);
      case 5: return ok && r.read_string(out.sha256);
      case 6: return ok && r.read_u64(out.unpacked_size);
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

bool read_release(Reader& r, Release& out) {
  Members<5> m({"version", "published_at", "updates_from", "systems", "artifacts"},
               {true, true, false, true, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.version);
      case 1: return ok && r.read_u64(out.published_at);
      case 2: return ok && read_optional_text(r, out.updates_from);
      case 3: return ok && read_texts(r, out.systems);
      case 4:
        return ok && array(r, [&](std::size_t) {
          Artifact a;
          if (!read_artifact(r, a)) return false;
          out.artifacts.push_back(std::move(a));
          return true;
        });
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

bool read_index_object(Reader& r, Index& out) {
  Members<7> m({"product", "sequence", "issued_at", "expires_at", "mirrors", "channels", "releases"},
               {true, true, true, true, true, true, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.product);
      case 1: return ok && r.read_u64(out.sequence);
      case 2: return ok && r.read_u64(out.issued_at);
      case 3: return ok && r.read_u64(out.expires_at);
      case 4: return ok && read_texts(r, out.mirrors);
      case 5:
        // Channel names may repeat: the later value wins.
        return ok && object(r, [&](std::string_view name) {
          std::string kept(name);
          Channel c;
          if (!read_channel(r, c)) return false;
          out.channels.insert_or_assign(std::move(kept), std::move(c));
          return true;
        });
      case 6:
        return ok && array(r, [&](std::size_t) {
          Release rel;
          if (!read_release(r, rel)) return false;
          out.releases.push_back(std::move(rel));
          return true;
        });
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

template <typename T, typename F>
base::Result<T, std::string> read_document(std::string_view json, F&& read) {
  Reader r(json);
  T out;
  if (!read(r, out) || !r.finish()) return base::make_unexpected(r.take_error().message());
  return out;
}

}  // namespace

base::Result<Envelope, std::string> read_envelope(std::string_view json) {
  return read_document<Envelope>(json, read_envelope_object);
}

base::Result<Index, std::string> read_index(std::string_view json) {
  return read_document<Index>(json, read_index_object);
}

}  // namespace marquen::release
