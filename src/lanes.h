// Several observations in flight on one thread: the draws of their streams in lockstep, the
// four streams in one set of vector registers where the processor has AVX2. Every lane's
// draws are exactly those of draw() on its own stream, in the same order.
#ifndef TARNWICK_LANES_H
#define TARNWICK_LANES_H

#include <stdint.h>

#include "streams.h"
#include "exact_arithmetic.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

constexpr int lane_count = 4;

// The xoshiro256++ states of the lanes: word w of lane g at s[w][g].
struct lane_streams {
  uint64_t s[4][lane_count];
};

inline void lane_stream_set(lane_streams *ls, int g, const uint64_t *st) {
  for (int w = 0; w < 4; ++w) ls->s[w][g] = st[w];
}

inline void lane_stream_get(const lane_streams *ls, int g, uint64_t *st) {
  for (int w = 0; w < 4; ++w) st[w] = ls->s[w][g];
}

// The draws of one permutation of every lane: for t < kmax and each lane g with k[g] > t,
// J[t * lane_count + g] = t + draw(lane g's stream, slots[t]); a lane draws nothing for
// t >= k[g], and the other entries of J are left undefined.
typedef void (*lane_draw_fn)(lane_streams *ls, const slot_divisor *slots, const int *k,
                             int kmax, int *J);

// The same draws one lane after the other, on any processor.
void draw_lanes_plain(lane_streams *ls, const slot_divisor *slots, const int *k, int kmax,
                      int *J);

// The lockstep drawer of this processor, or null when it has none (then the engine takes one
// observation at a time). The test setting TARNWICK_LANES (threads.h) gives null or
// draw_lanes_plain instead.
lane_draw_fn lane_drawer();

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_LANES_H
