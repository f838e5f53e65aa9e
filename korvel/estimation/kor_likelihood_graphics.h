// Likelihood graphics of a PARMS grid: for every covariance parameter with
// at least two distinct grid values, the smallest -2 log likelihood of the
// grid at each of its values ("Objective%d"), and for every pair of
// parameters with four or more distinct values each, the objective over the
// pair as contours ("ObjContour%d", when the pair has twelve or more
// distinct value pairs). Each graph draws from a small hidden table
// "LikPlt" of its own; the graphs form the group "Likelihood".
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct KorEstimationState;
struct KorFitContext;

// The rows of one LikPlt table from `n` grid points of `stride` doubles each
// (the parameter values, then the point's -2 log likelihood, missing or the
// largest double when the point had none): ordered by parameter i, values
// within 1.110223024625157e-13 of the group's first one form one group, one
// row per group with a usable objective: (x, smallest objective, 0). With
// j >= 0 the groups of i are split by parameter j alike: (x, objective, y).
std::vector<std::array<double, 3>> kor_likelihood_profile_rows(const double* points, int64_t n, int32_t stride,
                                                                int32_t i, int32_t j);

// After a search that evaluated `n` > 1 points and wrote its table, with
// PROC PLIK (and graphics on): the group "Likelihood" with its graphs. `points` holds
// m + 1 doubles per point as above (m = the values per point).
void kor_likelihood_graphics(KorEstimationState* s, KorFitContext* ctx, const double* points, int64_t n,
                             int32_t m);
