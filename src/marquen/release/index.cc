/*
 * Turns the JSON text of an envelope or an index into its record, with one reader function per
 * kind of object. Control runs from read_document into the top-level object reader and down into
 * the nested ones, all pulling from the same Reader, so values are consumed in the order the text
 * gives them. Each object reader keeps a Members table that turns a key into a switch case and
 * remembers which keys were seen. A false result stops the reading at every level, and
 * read_document then drops the half-filled record and returns the error text.
 */
#include "marquen/release/index.h"

#include <array>
#include <cstddef>
#include <utility>

#include "marquen/release/json_members.h"

namespace marquen::release {

namespace {

using json::Reader;
using json_members::array;
using json_members::Members;
using json_members::object;
using json_members::read_document;
using json_members::read_optional_text;

// Appends to `out` without clearing it, so callers pass an empty vector. An empty array is
// accepted, while one element that is not a string fails the whole array.
bool read_texts(Reader& r, std::vector<std::string>& out) {
  return array(r, [&](std::size_t) {
    std::string s;
    if (!r.read_string(s)) return false;
    out.push_back(std::move(s));
    return true;
  });
}

bool read_signature(Reader& r, EnvelopeSignature& out) {
  // The case numbers below are positions in this list, so names, required flags and cases have to
  // change together. An unlisted key gives 2 here and lands in the default case, where its value
  // must still be consumed before the next member can be read.
  Members<2> m({"keyid", "sig"}, {true, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      // `ok` is false for a repeated key; the short circuit then leaves the first value untouched
      // and ends the object.
      case 0: return ok && r.read_string(out.keyid);
      case 1: return ok && r.read_string(out.sig);
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

// Missing members are looked for once the object has been read to its end, so a bad value or a
// repeated key is reported ahead of a missing member.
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
      // A null means no minimum, just as leaving the member out does, but it still counts as seen:
      // a second `minimum_version` is refused even after a null.
      case 2: return ok && read_optional_text(r, out.minimum_version);
      // When the member is left out, the 3600 that Channel starts with stays.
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
          // `name` is only a view, so the key is copied before read_channel moves the reader on.
          std::string kept(name);
          Channel c;
          if (!read_channel(r, c)) return false;
          // The whole Channel is replaced, so a minimum set by an earlier entry of the same name
          // does not leak into the later one; a plain insert would keep the earlier entry.
          out.channels.insert_or_assign(std::move(kept), std::move(c));
          return true;
        });
      case 6:
        return ok && array(r, [&](std::size_t) {
          Release rel;
          if (!read_release(r, rel)) return false;
          // Appending keeps the order of the text, which matters because list order decides ties.
          out.releases.push_back(std::move(rel));
          return true;
        });
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

}  // namespace

base::Result<Envelope, std::string> read_envelope(std::string_view json) {
  return read_document<Envelope>(json, read_envelope_object);
}

base::Result<Index, std::string> read_index(std::string_view json) {
  return read_document<Index>(json, read_index_object);
}

}  // namespace marquen::release
