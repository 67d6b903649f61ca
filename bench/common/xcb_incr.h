#pragma once

// The bare INCR side of the selection benchmarks: a reader and an owner that
// speak nothing but the protocol, over plain xcb.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <string>

namespace bench {

xcb_atom_t intern_atom(xcb_connection_t* c, const char* name);
// An input-only window that hears its property changes.
xcb_window_t make_property_window(xcb_connection_t* c);

// A requestor of `selection`'s `target` on its own connection.
struct IncrReader {
  IncrReader(const char* selection, const char* target);
  ~IncrReader();
  IncrReader(const IncrReader&) = delete;
  IncrReader& operator=(const IncrReader&) = delete;

  // The server's time now: the stamp of a change of our own property.
  std::uint32_t server_time();
  // Reads the selection whole, by INCR when the owner chooses it; gives the
  // byte count (0 on a failed read).
  std::size_t read();

  xcb_connection_t* c;
  xcb_window_t w;
  xcb_atom_t selection, target, prop, incr;
};

// Times IncrReader::read of `payload` against a bare owner of `selection`
// that sends it by INCR in pieces of `piece` bytes.
void run_bare_incr(benchmark::State& state, const char* selection, const char* target, const std::string& payload,
                   std::size_t piece);

}  // namespace bench
