// The knots and basis transform of an RSMOOTH statement for one BY group.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/data_set_reading.h"
#include "peltrax/covariance/knot_selection.h"
#include "peltrax/covariance/smoothers.h"
#include "peltrax/data/data_messages.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/data/structure_inputs.h"
#include "peltrax/driver/driver.h"

namespace ovr::peltrax {
namespace {

constexpr const char* kKnotOption = "KNOTMETHOD=";

bool inside(const double* x, int32_t d, const double* lower, const double* upper) {
    for (int32_t j = 0; j < d; ++j)
        if (!(lower[j] <= x[j] && x[j] <= upper[j])) return false;
    return true;
}

// The distinct rows of the knot data set within the bounds (all rows when
// none is given); a row with a missing value is skipped.
bool knots_from_data_set(PelFitContext* ctx, const RandomStatement& rs, int32_t d, const char* const* names,
                         bool bounded, const double* lower, const double* upper, std::vector<double>* knots) {
    HostDataSet* ds = rs.knot_data;
    if (hostBindVariable(ctx->input, ds) != 0)
        hostIssueMessage(kCataloguePeltrax, datamsg::kDataSetNotUsable, kKnotOption);
    std::vector<int32_t> vars(size_t(d), 0);
    for (int32_t j = 0; j < d; ++j) {
        int32_t number = 0;
        if (hostFindVariable(ds, names[j], int32_t(std::strlen(names[j])), &number, 0) != 0 || number == 0) {
            hostIssueMessage(kCataloguePeltrax, kMsgKnotVariableMissing, int32_t(std::strlen(names[j])), names[j]);
            exit_procedure(kStepError, 0, ctx->program);
        }
        vars[size_t(j)] = number;
    }
    void* record = open_variable_record(ctx, ds, vars.data(), d, kKnotOption);
    std::vector<double> row(size_t(d) + 1, 0.0);
    DistinctKnots distinct(d);
    while (next_data_set_observation(ds)) {
        hostRecordLoad(record, row.data());
        bool usable = true;
        for (int32_t j = 0; j < d; ++j) usable = usable && !std::isnan(row[size_t(j)]);
        if (!usable || (bounded && !inside(row.data(), d, lower, upper))) continue;
        distinct.add(row.data());
    }
    *knots = distinct.take();
    if (knots->empty()) {
        hostIssueMessage(kCataloguePeltrax, kMsgNoKnotRows);
        return false;
    }
    return true;
}

}  // namespace

RadialSmootherSettings* build_radial_knots(PelFitContext* ctx, GroupData* d, const RandomStatement& rs,
                                           const int32_t* vars, int32_t dims, const char* const* names) {
    const effects::ModelDesc* md = ctx->model;
    // The variables' ranges over the used observations; a knot bound given
    // replaces its end of the range, and then points outside are skipped.
    std::vector<double> lower(size_t(dims), 1.7976931348623157e308), upper(size_t(dims), -1.7976931348623157e308);
    std::vector<double> record(size_t(d->record_values));
    std::vector<double> values;  // the used observations' coordinates
    std::vector<double> freq;
    values.reserve(size_t(d->obs_used) * size_t(dims));
    for (int64_t i = 0; i < d->obs_used; ++i) {
        if (!read_data_record(ctx, i, record.data())) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kDataRecordUnreadable, int32_t(i + 1));
            skip_status(ctx);
            return nullptr;
        }
        const double* cont = record.data() + d->class_count;
        bool usable = true;
        const size_t at = values.size();
        for (int32_t j = 0; j < dims; ++j) {
            const double x = raw_continuous_value(md, cont, vars[j]);
            usable = usable && std::isfinite(x);
            values.push_back(x);
        }
        if (!usable) {
            values.resize(at);
            freq.push_back(-1.0);  // keeps the observation's number
            values.insert(values.end(), size_t(dims), std::nan(""));
            continue;
        }
        for (int32_t j = 0; j < dims; ++j) {
            lower[size_t(j)] = std::min(lower[size_t(j)], values[at + size_t(j)]);
            upper[size_t(j)] = std::max(upper[size_t(j)], values[at + size_t(j)]);
        }
        freq.push_back(d->used_freq != nullptr ? d->used_freq[i] : 1.0);
    }
    bool bounded = false;
    for (int32_t j = 0; j < dims; ++j) {
        if (!std::isnan(rs.knot_lower[j])) {
            lower[size_t(j)] = rs.knot_lower[j];
            bounded = true;
        }
        if (!std::isnan(rs.knot_upper[j])) {
            upper[size_t(j)] = rs.knot_upper[j];
            bounded = true;
        }
    }
    auto* sm = group_new<RadialSmootherSettings>(ctx, 1);
    sm->nvars = dims;
    sm->order = std::isnan(rs.smoother_order) ? (dims <= 3 ? 2.0 : dims / 2.0 + 1.0) : rs.smoother_order;
    sm->no_log_term = rs.no_log_term;
    sm->print_tree = rs.print_tree;
    sm->print_knots = rs.print_knots;
    sm->names = names;
    std::vector<double> knots;
    int32_t failure = 0;
    if (rs.knot_method == 1 && rs.knot_data != nullptr) {
        if (!knots_from_data_set(ctx, rs, dims, names, bounded, lower.data(), upper.data(), &knots)) {
            skip_status(ctx);
            return nullptr;
        }
    } else if (rs.knot_method == 2) {
        std::vector<int32_t> counts(static_cast<size_t>(dims));
        for (int32_t j = 0; j < dims; ++j)
            counts[size_t(j)] = j < rs.grid_count_n ? rs.grid_counts[j]
                                : rs.grid_count_n > 0 ? rs.grid_counts[rs.grid_count_n - 1]
                                : (dims == 1 ? 10 : 5);
        double K = 1;
        for (int32_t c : counts) K *= c;
        if (K > 1e6) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kArrayTooLarge, K);
            skip_status(ctx);
            return nullptr;
        }
        grid_knots(dims, counts.data(), lower.data(), upper.data(), &knots);
    } else {
        // The points, each as often as its frequency, with its number.
        std::vector<double> points;
        double N = 0;
        const int64_t n = int64_t(freq.size());
        for (int64_t i = 0; i < n; ++i) {
            const double* x = &values[size_t(i) * size_t(dims)];
            if (!(freq[size_t(i)] >= 1) || (bounded && !inside(x, dims, lower.data(), upper.data()))) continue;
            for (double c = std::trunc(freq[size_t(i)]); c >= 1; c -= 1) {
                points.insert(points.end(), x, x + dims);
                points.push_back(double(i));
                N += 1;
            }
        }
        KdKnotOptions opt;
        opt.d = dims;
        opt.bucket = knot_bucket_size(rs.requested_knots, rs.bucket_size, dims, N);
        opt.centres = rs.knot_type != 0;
        opt.nearest = rs.knot_nearest;
        KnotTree tree;
        failure = kdtree_knots(points.data(), int64_t(N), opt, lower.data(), upper.data(), &knots, &tree);
        if (failure == 0 || failure == kMsgTooFewKnots) {
            const int32_t nodes = int32_t(tree.coord.size());
            sm->tree_nodes = nodes;
            sm->tree_coord = group_new<int32_t>(ctx, nodes);
            sm->tree_left = group_new<int32_t>(ctx, nodes);
            sm->tree_right = group_new<int32_t>(ctx, nodes);
            sm->tree_value = group_new<double>(ctx, nodes);
            std::copy(tree.coord.begin(), tree.coord.end(), sm->tree_coord);
            std::copy(tree.left.begin(), tree.left.end(), sm->tree_left);
            std::copy(tree.right.begin(), tree.right.end(), sm->tree_right);
            std::copy(tree.value.begin(), tree.value.end(), sm->tree_value);
        }
    }
    if (failure == 0 && int64_t(knots.size()) / dims < dims) failure = kMsgTooFewKnots;
    if (failure != 0) {
        hostIssueMessage(kCataloguePeltrax, failure);
        skip_status(ctx);
        return nullptr;
    }
    const int64_t K = int64_t(knots.size()) / dims;
    if (K > 100000) {
        hostIssueMessage(kCataloguePeltrax, datamsg::kArrayTooLarge, double(K) * double(K));
        skip_status(ctx);
        return nullptr;
    }
    sm->knot_count = int32_t(K);
    sm->knots = group_new<double>(ctx, double(knots.size()));
    std::copy(knots.begin(), knots.end(), sm->knots);
    PelCovContext cov{};
    cov.pool = ctx->group_pool;
    cov.long_pool = ctx->group_pool;
    cov.tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : kCovTolDefault;
    if (radial_basis_transform(&cov, sm) != 0) {
        skip_status(ctx);
        return nullptr;
    }
    return sm;
}

}  // namespace ovr::peltrax
