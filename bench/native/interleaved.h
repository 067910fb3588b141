// Prototype of the permutation pass with G observations in flight on each thread: every
// observation keeps its own stream and its own pool, and the draws of the G streams are
// interleaved so that their dependency chains overlap. Same policy interface and the same
// bits as permutation_pass in src/engine.h.
#ifndef TARNWICK_BENCH_INTERLEAVED_H
#define TARNWICK_BENCH_INTERLEAVED_H

#include <sys/mman.h>

#include "engine.h"
#include "lane_draws.h"

namespace tarnwick {
namespace proto {

// Pool choice: 0 automatic, 1 always array pools, 2 overlays where the observation fits.
extern int force_pool;
extern int force_pipeline;  // 0 automatic, 1 never, 2 always
extern int use_huge;
extern int force_scalar;

constexpr int G = 4;  // observations in flight per thread

template <class Stat>
struct lane {
  typename Stat::obs_t obs;
  int i, k, rank;
  double sum;
  double *w, *vals;
};

// The nperm permutations of up to G observations at once (absent lanes have k = 0). Each
// lane draws from its own stream and swaps in its own pool in exactly the order of the
// plain loop. Per permutation, the draws of all lanes (one call of draw_fn), then the swaps
// lane by lane interleaved slot by slot, then the values.
template <bool Pipelined, class Stat, class Pool>
inline void permute_lanes(const Stat &stat, lane<Stat> *ln, Pool *pool_in, const slot_divisor *slots,
                          int kmax, int nperm, lane_draw_fn draw_fn, lane_streams *ls, int *buf,
                          int stride) {
  // Locals, so that stores into the pools cannot be taken to change them.
  int k[G];
  double sum[G];
  Pool pool[G];
  typename Stat::obs_t obs[G];
  const double *w[G];
  double *vals[G];
  for (int g = 0; g < G; ++g) {
    k[g] = ln[g].k;
    sum[g] = 0.0;
    pool[g] = pool_in[g];
    obs[g] = ln[g].obs;
    w[g] = ln[g].w;
    vals[g] = ln[g].vals;
  }
  const int width = G * stride;
  if (!Pipelined) {
    int *J = buf;
    for (int p = 0; p < nperm; ++p) {
      draw_fn(ls, slots, k, kmax, J);
      // Lane by lane: the swaps of different lanes are independent, so they overlap anyway.
      for (int g = 0; g < G; ++g) {
        const int kg = k[g];
        if (kg == 0) continue;
        Pool P = pool[g];
        for (int t = 0; t < kg; ++t) P.swap(t, J[t * G + g]);
        pool[g] = P;
        const double v = stat.permuted(obs[g], P.front(), w[g], kg);
        vals[g][p] = v;
        sum[g] += v;
      }
    }
  } else {
    // Three stages as in the single-stream pipeline: draws of p + 2 (prefetching the pool
    // slots), swaps of p + 1 (prefetching the values), value of p.
    int *J[3] = {buf, buf + width, buf + 2 * width};
    int *D[2] = {buf + 3 * width, buf + 4 * width};
    auto draw_slots = [&](int *Jp) {
      draw_fn(ls, slots, k, kmax, Jp);
      for (int t = 0; t < kmax; ++t)
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g)
          if (t < k[g]) pool[g].prefetch(Jp[t * G + g]);
    };
    auto swap_slots = [&](const int *Jp, int *Dp) {
      for (int g = 0; g < G; ++g) {
        const int kg = k[g];
        Pool P = pool[g];
        for (int t = 0; t < kg; ++t) {
          const int d = P.swap(t, Jp[t * G + g]);
          Dp[g * stride + t] = d;
          stat.prefetch(d);
        }
        pool[g] = P;
      }
    };
    if (nperm > 0) draw_slots(J[0]);
    if (nperm > 1) draw_slots(J[1]);
    if (nperm > 0) swap_slots(J[0], D[0]);
    int j_next = 1, j_ahead = 2;
    for (int p = 0; p < nperm; ++p) {
      if (p + 2 < nperm) draw_slots(J[j_ahead]);
      if (p + 1 < nperm) swap_slots(J[j_next], D[(p + 1) & 1]);
      j_next = j_ahead;
      j_ahead = j_ahead == 2 ? 0 : j_ahead + 1;
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g)
        if (k[g] > 0) {
          const double v = stat.permuted(obs[g], D[p & 1] + g * stride, w[g], k[g]);
          vals[g][p] = v;
          sum[g] += v;
        }
    }
  }
  for (int g = 0; g < G; ++g) {
    ln[g].sum = sum[g];
    pool_in[g] = pool[g];
  }
}

inline void *block_alloc(size_t bytes) {
  if (!use_huge || bytes < ((size_t)4 << 20)) return malloc(bytes ? bytes : 1);
  const size_t align = (size_t)2 << 20;
  const size_t size = (bytes + align - 1) / align * align;
  void *p = aligned_alloc(align, size);
#ifdef MADV_HUGEPAGE
  if (p) madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

// Moments, p-value and outputs of one observation from its recorded values.
template <class Stat>
inline void finish_lane(const Stat &stat, const lane<Stat> &l, const inference_setup &set,
                        const inference_out &out, double F3, double F4, double nan) {
  const int nperm = set.nperm, i = l.i;
  const double *vals = l.vals;
  const double N = nperm;
  const double o = set.observed[i];
  const double mean = l.sum / N;
  tail_counts c{0, 0, 0};
  double var, skew = 0.0, kurt = 0.0;
  if (nperm == 0) {
    var = 0.0 / (nperm - 1);
  } else {
    double S2 = 0.0, S3 = 0.0, S4 = 0.0;
    int same = 0;
    const double first = vals[0];
    for (int p = 0; p < nperm; ++p) {
      const double v = vals[p];
      const double d = v - mean;
      S2 += d * d;
      S3 += (d * d) * d;
      S4 += d * ((d * d) * d);
      c.ge += v >= o;
      c.eq += v == o;
      c.lt += v < o;
      same += v == first;
    }
    var = S2 / (nperm - 1);
    const double m2 = S2 / N;
    if (m2 > 0) {
      skew = ((S3 / N) / (sqrt(m2) * m2)) * F3;
      kurt = ((S4 / N) / (m2 * m2)) * F4 - 3;
    }
    if (nperm >= 2 && same == nperm) var = skew = kurt = 0.0;
  }
  out.p_val[i] = stat.finish(i, l.obs, c, o, mean, nperm, set.mid_p);
  out.mean[i] = settled(mean, nan);
  out.var[i] = settled(var, nan);
  out.skew[i] = settled(skew, nan);
  out.kurt[i] = settled(kurt, nan);
}

template <class Stat>
inline int interleaved_pass(const graph &g, const inference_setup &set, const inference_out &out,
                            const Stat &stat, scratch *s) {
  const int n = g.n, nperm = set.nperm;
  s->valid_idx = (int *)R_chk_calloc((size_t)(n > 0 ? n : 1), sizeof(int));
  int n_valid = 0;
  for (int i = 0; i < n; ++i)
    if (g.na_flag[i] == 0) s->valid_idx[n_valid++] = i;
  const int *valid_idx = s->valid_idx;
  const int m = n_valid - 1;
  int slot_count = 0;
  for (int i = 0; i < n; ++i)
    if (g.na_flag[i] == 0) {
      const int64_t len = (int64_t)g.row_ptr[i + 1] - g.row_ptr[i];
      if (len > slot_count) slot_count = len > m ? m : (int)len;
    }
  if (slot_count < 0) slot_count = 0;
  s->slots = (slot_divisor *)R_chk_calloc((size_t)(slot_count > 0 ? slot_count : 1),
                                          sizeof(slot_divisor));
  for (int t = 0; t < slot_count; ++t) s->slots[t] = make_slot_divisor((uint64_t)(m - t));
  const slot_divisor *slots = s->slots;

  const double f = (double)(nperm - 1) / (double)nperm;
  const double F3 = sqrt(f) * f, F4 = f * f;
  const double nan = R_NaN;
  const bool dense = n_valid == n;
  const bool pipelined =
      force_pipeline == 0 ? n_valid >= (1 << 15) : force_pipeline == 2;
  const bool overlay = force_pool == 0 ? n_valid > (1 << 17) : force_pool == 2;
  const int64_t log_cap = overlay || getenv("NOLOG") ? 0 : (int64_t)n_valid / 4 + 64;
  int64_t max_touched = 0;
  if (overlay) {
    max_touched = (int64_t)nperm * slot_count;
    if (max_touched > n_valid / 4) max_touched = n_valid / 4;
    if (max_touched > ((int64_t)1 << 19)) max_touched = (int64_t)1 << 19;
  }
  unsigned table_bits = 1;
  while (((int64_t)1 << table_bits) < 2 * max_touched) ++table_bits;
  const int64_t table_size = overlay ? (int64_t)1 << table_bits : 0;
  const int pools = overlay ? 1 : G;  // array pools; overlays fall back to one array pool

  int alloc_failed = 0;
#pragma omp parallel num_threads(set.nthreads)
  {
    // One block per thread: for each lane its weights, values, overlay buffers or array
    // pool and log; the slot rings of the group.
    const size_t lane_bytes = sizeof(double) * ((size_t)slot_count + (size_t)nperm) +
                              sizeof(uint64_t) * (size_t)table_size +
                              sizeof(uint32_t) * (size_t)max_touched +
                              sizeof(int) * (6 * (size_t)slot_count + (size_t)log_cap) + 64;
    const size_t pool_bytes = sizeof(int) * (size_t)(n > 0 ? n : 1) + 64;
    const size_t ring_bytes = sizeof(int) * 5 * G * (size_t)(slot_count + 1) + 64;
    char *block = (char *)block_alloc(G * lane_bytes + pools * pool_bytes + ring_bytes);
    if (block == nullptr) alloc_failed = 1;
#pragma omp barrier
    lane<Stat> ln[G];
    array_pool apool[G];
    overlay_pool<true> dpool[G];
    overlay_pool<false> opool[G];
    lane_streams ls;
    int *ring = nullptr;
    const int stride = slot_count;
    const lane_draw_fn draw_fn =
        !force_scalar && __builtin_cpu_supports("avx2") ? draw_lanes_avx2 : draw_lanes_scalar;
    if (block) {
      for (int q = 0; q < G; ++q) {
        char *b = block + q * lane_bytes;
        ln[q].vals = (double *)b;
        ln[q].w = ln[q].vals + nperm;
        uint64_t *table = (uint64_t *)(ln[q].w + slot_count);
        uint32_t *touched = (uint32_t *)(table + table_size);
        int *head = (int *)(touched + max_touched);
        int *log = head + slot_count;
        for (int64_t h = 0; h < table_size; ++h) table[h] = ~(uint64_t)0;
        int *pool_mem = (int *)(block + G * lane_bytes + (q < pools ? q : 0) * pool_bytes);
        apool[q] = array_pool{pool_mem, valid_idx, m, -1, log, 0, false};
        dpool[q] = overlay_pool<true>{valid_idx, 0, 0, head, table, 64 - table_bits, touched, 0};
        opool[q] = overlay_pool<false>{valid_idx, 0, 0, head, table, 64 - table_bits, touched, 0};
      }
      ring = (int *)(block + G * lane_bytes + pools * pool_bytes);
    }
    const bool single = getenv("LANES1") != nullptr;
    int cursor = 0;
    int nl = 0;  // lanes filled
    int kmax = 0;

    auto flush = [&]() {
      if (nl == 0) return;
      for (int q = nl; q < G; ++q) ln[q].k = 0;
      if (nperm > 0) {
        if (!overlay) {
          for (int q = 0; q < nl; ++q) apool[q].begin(ln[q].rank, (int64_t)nperm * ln[q].k <= log_cap);
          if (pipelined)
            permute_lanes<true>(stat, ln, apool, slots, kmax, nperm, draw_fn, &ls, ring, stride);
          else
            permute_lanes<false>(stat, ln, apool, slots, kmax, nperm, draw_fn, &ls, ring, stride);
          for (int q = 0; q < nl; ++q) apool[q].end(ln[q].k);
        } else if (dense) {
          for (int q = 0; q < nl; ++q) dpool[q].begin(ln[q].rank, ln[q].k);
          if (pipelined)
            permute_lanes<true>(stat, ln, dpool, slots, kmax, nperm, draw_fn, &ls, ring, stride);
          else
            permute_lanes<false>(stat, ln, dpool, slots, kmax, nperm, draw_fn, &ls, ring, stride);
          for (int q = 0; q < nl; ++q) dpool[q].end();
        } else {
          for (int q = 0; q < nl; ++q) opool[q].begin(ln[q].rank, ln[q].k);
          if (pipelined)
            permute_lanes<true>(stat, ln, opool, slots, kmax, nperm, draw_fn, &ls, ring, stride);
          else
            permute_lanes<false>(stat, ln, opool, slots, kmax, nperm, draw_fn, &ls, ring, stride);
          for (int q = 0; q < nl; ++q) opool[q].end();
        }
      }
      for (int q = 0; q < nl; ++q) finish_lane(stat, ln[q], set, out, F3, F4, nan);
      nl = 0;
      kmax = 0;
    };

    const int runs = (n + 7) / 8;
#pragma omp for schedule(monotonic : dynamic, 1)
    for (int run = 0; run < runs; ++run) {
      if (alloc_failed) continue;
      const int end = run * 8 + 8 < n ? run * 8 + 8 : n;
      for (int i = run * 8; i < end; ++i) {
        lane<Stat> &l = ln[nl];
        double *const w = l.w;
        bool skip = classify_row(g, i) != row_kind::normal || stat.skip_early(i);
        int k = 0;
        double W = 0.0;
        if (!skip) {
          bool overfull = false;
          for_each_valid(g, i, [&](int, double wt) {
            if (k == m) {
              overfull = true;
              return;
            }
            w[k++] = wt;
            W += wt;
          });
          skip = k == 0 || overfull || stat.skip_gathered(W);
        }
        if (skip) {
          out.p_val[i] = out.mean[i] = out.var[i] = out.skew[i] = out.kurt[i] = nan;
          continue;
        }
        l.obs = stat.prepare(i, k, W);
        l.i = i;
        l.k = k;
        l.sum = 0.0;
        uint64_t st[4];
        derive_stream(set.seed, i, st);
        while (cursor < n_valid && valid_idx[cursor] < i) ++cursor;
        while (cursor > 0 && valid_idx[cursor - 1] >= i) --cursor;
        l.rank = cursor;
        if ((overlay && (int64_t)nperm * k > max_touched) || single) {
          // Too many touches for an overlay: this one alone on the array pool.
          array_pool &ap = apool[0];
          ap.begin(l.rank, !overlay && (int64_t)nperm * k <= log_cap);
          l.sum = permute_with(pipelined, stat, l.obs, st, slots, ap, ring, w, k, nperm, l.vals);
          ap.end(k);
          finish_lane(stat, l, set, out, F3, F4, nan);
          continue;
        }
        lane_load(&ls, nl, st);
        if (k > kmax) kmax = k;
        if (++nl == G) flush();
      }
      flush();
    }
    free(block);
  }
  return alloc_failed;
}

}  // namespace proto
}  // namespace tarnwick

#endif
