#pragma once

// Atoms of the data connection. X never frees an atom, so names that peers
// choose (media types of offers) are interned only when they are valid
// media types of at most 255 bytes, and at most 1024 of them per process;
// an offer asks for at most 64 (the caller's limit). Names we read from the
// server are looked up, never created. Data thread only.

#include <xcb/xcb.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::x11data {

// The syntax of a media type: "type/subtype" of token characters, then any
// parameters of printable characters (no C0, DEL or C1 controls).
bool is_valid_media_type(std::string_view text);

// How many peer-chosen names may still become new atoms.
class AtomBudget {
 public:
  static constexpr std::size_t kProcessLimit = 1024;
  explicit AtomBudget(std::size_t limit) : left_(limit) {}
  // The one budget of the process.
  static std::shared_ptr<AtomBudget> process();
  bool take();
  std::size_t left() const { return left_.load(); }

 private:
  std::atomic<std::size_t> left_;
};

class Atoms {
 public:
  static constexpr std::size_t kMaxNameBytes = 255;
  static constexpr std::size_t kMaxPerOffer = 64;

  Atoms(xcb_connection_t* c, std::shared_ptr<AtomBudget> budget) : c_(c), budget_(std::move(budget)) {}

  // A name of this program's protocols (fixed, never from a peer).
  xcb_atom_t get(std::string_view name);
  // A media type as an atom: nothing for an invalid or over-long type, or
  // when creating it would exceed the budget.
  std::optional<xcb_atom_t> media_type(std::string_view type);
  // Names of atoms a peer gave us, in one pipelined round trip; empty text
  // for an atom without a readable name.
  std::vector<std::string> names(std::span<const xcb_atom_t> atoms);

 private:
  std::optional<xcb_atom_t> intern(std::string_view name, bool only_if_exists);
  xcb_connection_t* c_;
  std::shared_ptr<AtomBudget> budget_;
  std::unordered_map<std::string, xcb_atom_t> by_name_;
  std::unordered_map<xcb_atom_t, std::string> by_atom_;
};

}  // namespace platform::x11data
