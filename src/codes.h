// The cluster codes each statistic writes, by name. Code 0 is "not significant" (or not
// classified yet); the R layer reads the same numbers, so none may change.
#ifndef TARNWICK_CODES_H
#define TARNWICK_CODES_H

namespace tarnwick {

// Bivariate local Moran: the quadrant of (x_i, lag_i).
namespace moran_code {
enum : int {
  not_significant = 0,
  high_high = 1,
  low_low = 2,
  low_high = 3,
  high_low = 4,
  missing = 5,
  no_neighbours = 6
};
}  // namespace moran_code

// Local Geary: the observed pass writes the quadrant, the tail rule the sign.
namespace geary_code {
enum : int {
  not_significant = 0,
  positive_high_high = 1,
  positive_low_low = 2,
  positive_other = 3,
  negative = 4,
  missing = 5,
  no_neighbours = 6
};
}  // namespace geary_code

// Multivariate local Geary: the side of the permutation mean.
namespace multigeary_code {
enum : int { not_significant = 0, positive = 1, negative = 2, missing = 3, no_neighbours = 4 };
}  // namespace multigeary_code

// Local G and G*: high or low against the mean of the computed values. Code 3 is an
// excluded observation or a zero denominator.
namespace g_code {
enum : int {
  not_significant = 0,
  high = 1,
  low = 2,
  missing = 3,
  undefined = 3,
  no_neighbours = 4
};
}  // namespace g_code

// Local join count: code 1 marks a tested observation (x_i = 1 with a usable neighbour),
// cleared to 0 when not significant; observations with x_i != 1 are not tested.
namespace jc_code {
enum : int {
  not_significant = 0,
  join_cluster = 1,
  not_tested = 2,
  missing = 3,
  no_neighbours = 4
};
}  // namespace jc_code

// LOSH: code 1 marks a tested observation, cleared to 0 when not significant; code 2 an
// observation whose statistic is undefined (every residual 0).
namespace losh_code {
enum : int { not_significant = 0, tested = 1, undefined = 2, missing = 3, no_neighbours = 4 };
}  // namespace losh_code

// The codes of each statistic by name, as the R layer reads them (through the routine that
// returns the routine table); built from the enums above, so the two cannot differ.
struct named_code {
  const char *name;
  int code;
};

constexpr named_code moran_codes[] = {
    {"high_high", moran_code::high_high}, {"low_low", moran_code::low_low},
    {"low_high", moran_code::low_high},   {"high_low", moran_code::high_low},
    {"missing", moran_code::missing},     {"no_neighbours", moran_code::no_neighbours}};

constexpr named_code geary_codes[] = {{"positive_high_high", geary_code::positive_high_high},
                                      {"positive_low_low", geary_code::positive_low_low},
                                      {"positive_other", geary_code::positive_other},
                                      {"negative", geary_code::negative},
                                      {"missing", geary_code::missing},
                                      {"no_neighbours", geary_code::no_neighbours}};

constexpr named_code multigeary_codes[] = {{"positive", multigeary_code::positive},
                                           {"negative", multigeary_code::negative},
                                           {"missing", multigeary_code::missing},
                                           {"no_neighbours", multigeary_code::no_neighbours}};

constexpr named_code g_codes[] = {{"high", g_code::high},
                                  {"low", g_code::low},
                                  {"undefined", g_code::undefined},
                                  {"missing", g_code::missing},
                                  {"no_neighbours", g_code::no_neighbours}};

constexpr named_code jc_codes[] = {{"join_cluster", jc_code::join_cluster},
                                   {"not_tested", jc_code::not_tested},
                                   {"missing", jc_code::missing},
                                   {"no_neighbours", jc_code::no_neighbours}};

constexpr named_code losh_codes[] = {{"tested", losh_code::tested},
                                     {"undefined", losh_code::undefined},
                                     {"missing", losh_code::missing},
                                     {"no_neighbours", losh_code::no_neighbours}};

}  // namespace tarnwick

#endif  // TARNWICK_CODES_H
