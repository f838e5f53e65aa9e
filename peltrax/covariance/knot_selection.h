// The knots of a radial smoother: the vertices or centres of the cells of a
// k-d tree over the data points, an equally spaced grid over the variables'
// ranges, or the distinct points of a knot data set.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ovr::numeric {
class KdRecordFile;
}

namespace ovr::peltrax {

// Catalogue 839 numbers of the knot selection.
inline constexpr int32_t kMsgKnotVariableMissing = 600;
inline constexpr int32_t kMsgKnotTreeFailed = 602;
inline constexpr int32_t kMsgTooFewKnots = 605;
inline constexpr int32_t kMsgNoKnotRows = 606;
inline constexpr int32_t kMsgNoKnotPoints = 607;

// The nodes of the tree the knots came from, in node order: the split
// coordinate (-1 for a terminal node), the children (-1 for a terminal
// node) and the split value.
struct KnotTree {
    std::vector<int32_t> coord;
    std::vector<int32_t> left;
    std::vector<int32_t> right;
    std::vector<double> value;
};

struct KdKnotOptions {
    int32_t d = 1;
    int32_t bucket = 1;
    bool centres = false;  // one knot at each cell's centre, not its 2^d vertices
    bool nearest = false;  // each candidate moves to the nearest data point
};

// The largest number of points of a cell: from a requested knot count K,
// max(1, ceil(N / K)) for N points; else a given bucket size (not NaN),
// else 4 for one variable and 0.1 N otherwise; never below 1.
int32_t knot_bucket_size(int64_t requested_knots, double bucket_size, int32_t d, double N);

// The point records of a k-d tree selection: rows of d + 1 doubles, the
// coordinates and then the number of the point's observation (a point
// repeated by its frequency keeps one number, so that `nearest` counts it
// once). They are in memory (`rows`, reordered by the tree) or in a file.
struct KnotPoints {
    const double** rows = nullptr;
    numeric::KdRecordFile* file = nullptr;
    int64_t count = 0;
    // The d coordinates of observation r, for `nearest`; false when they
    // cannot be read (the candidate is then dropped).
    std::function<bool(int64_t r, double* x)> observation;
};

// Knots from the cells of a k-d tree over the points within the box
// [lower, upper]: a depth-first walk, left before right, adds each cell's
// candidates in turn unless an equal knot is stored already. Returns 0, or
// the message number of the failure (607 no points, 602 no tree, 605 fewer
// knots than variables).
int32_t kdtree_knots(const KnotPoints& points, const KdKnotOptions& opt, const double* lower, const double* upper,
                     std::vector<double>* knots, KnotTree* tree);
// The same over `count` rows of d + 1 doubles held in one array.
int32_t kdtree_knots(const double* points, int64_t count, const KdKnotOptions& opt, const double* lower,
                     const double* upper, std::vector<double>* knots, KnotTree* tree);

// The knots of an equally spaced grid of counts[j] values between lower[j]
// and upper[j] for each variable, the last variable varying fastest.
void grid_knots(int32_t d, const int32_t* counts, const double* lower, const double* upper,
                std::vector<double>* knots);

// The distinct points of a sequence, in order of first appearance; points
// are equal when their d doubles are equal byte for byte.
class DistinctKnots {
  public:
    // With `keep` false only the keys are held (the caller stores the points).
    explicit DistinctKnots(int32_t d, bool keep = true) : d_(d), keep_(keep) {}
    // false when an equal point is stored already.
    bool add(const double* point);
    const std::vector<double>& knots() const { return knots_; }
    std::vector<double> take() { return std::move(knots_); }

  private:
    int32_t d_;
    bool keep_;
    std::set<std::string> seen_;
    std::vector<double> knots_;
};

}  // namespace ovr::peltrax
