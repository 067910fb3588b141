// Random streams (SplitMix64, xoshiro256++, bounded integers) and the permutation workspace.
// Pure functions of the state they are given: no hidden or shared state, no R API.
#include <stdlib.h>

#include "exact_arithmetic.h"
#include "streams.h"
#include "tarnwick.h"

TARNWICK_EXACT_BEGIN

extern "C" {

// One SplitMix64 step: advances *state by the golden-ratio increment and mixes it.
uint64_t splitmix64(uint64_t *state) { return tarnwick::splitmix64_step(state); }

// One xoshiro256++ step; the state must not be all zero.
uint64_t xoshiro256plusplus(xoshiro_state *state) { return tarnwick::xoshiro_step(state->s); }

// Uniform int in 0 .. k-1 by rejection of the lowest 2^64 mod k outputs; requires k >= 1.
int rng_int(xoshiro_state *state, int k) {
  const uint64_t bound = (uint64_t)k;
  const uint64_t threshold = (0 - bound) % bound;
  uint64_t r;
  do {
    r = tarnwick::xoshiro_step(state->s);
  } while (r < threshold);
  return (int)(r % bound);
}

// One block for the three arrays; sizes in 64-bit arithmetic. On failure every member is null.
int perm_ws_alloc(perm_ws *ws, int n, int nperm) {
  ws->pool = nullptr;
  ws->nbr_weights = nullptr;
  ws->perm_values = nullptr;
  ws->block = nullptr;
  const int64_t bytes = 12 * (int64_t)n + 8 * (int64_t)nperm;
  if (n < 0 || nperm < 0 || (uint64_t)bytes > (uint64_t)SIZE_MAX) return 1;
  // malloc(0) may legitimately return null; one byte keeps an empty workspace valid.
  void *block = malloc(bytes > 0 ? (size_t)bytes : 1);
  if (block == nullptr) return 1;
  char *base = (char *)block;
  ws->perm_values = (double *)base;
  ws->nbr_weights = (double *)(base + 8 * (int64_t)nperm);
  ws->pool = (int *)(base + 8 * ((int64_t)nperm + n));
  ws->block = block;
  return 0;
}

void perm_ws_free(perm_ws *ws) {
  free(ws->block);
  ws->pool = nullptr;
  ws->nbr_weights = nullptr;
  ws->perm_values = nullptr;
  ws->block = nullptr;
}

}  // extern "C"

TARNWICK_EXACT_END
