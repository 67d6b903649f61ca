#pragma once

#include <random>

#include "norla/proto/crosscheck/reflection.h"

namespace norla::proto::crosscheck {

// Fills `m` through reflection with random valid content: every kind of
// field, extreme and negative numbers, multi-byte text, unknown enum numbers,
// one or no alternative of each oneof, short lists and maps. Nested messages
// stop at `depth` levels. No NaN: it never equals itself.
void fill_random(PbMessage& m, std::mt19937_64& rng, int depth);

}  // namespace norla::proto::crosscheck
