// The knots and basis transform of an RSMOOTH statement for one BY group.
#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"
#include "common/host/data_set_reading.h"
#include "common/host/kdtree_index.h"
#include "common/host/record_stream.h"
#include "common/numeric/kdtree.h"
#include "peltrax/covariance/knot_selection.h"
#include "peltrax/covariance/smoothers.h"
#include "peltrax/data/data_messages.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/data/structure_inputs.h"
#include "peltrax/records/step_services.h"

namespace ovr::peltrax {
namespace {

constexpr const char* kKnotOption = "KNOTMETHOD=";
// Point records written to the point file per request.
constexpr int32_t kPointBlock = 10;

// A utility file of one selection, deleted when the selection ends.
struct ScratchFile {
    // Null when the file could not be created. Both knot builders test it before use, and the
    // destructor then has nothing to close.
    HostUtilFile* file;
    explicit ScratchFile(const char* name) : file(create_work_file(name, kOtherFileKind)) {}
    ~ScratchFile() {
        if (file != nullptr) hostUtilClose(file, kUtilCloseDelete);
    }
    // Not copyable, since a second owner would close and delete the same file again.
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
};

// The offset is in bytes, carried as a double. A null file or a negative return from the seek or
// the read gives false, and no message is issued here.
bool seek_read(HostUtilFile* f, double offset, void* data, int64_t bytes) {
    return f != nullptr && hostUtilSeek(f, offset) >= 0 && hostUtilRead(f, data, bytes) >= 0;
}

bool seek_write(HostUtilFile* f, double offset, const void* data, int64_t bytes) {
    return f != nullptr && hostUtilSeek(f, offset) >= 0 && hostUtilWrite(f, data, bytes) >= 0;
}

// The point file of a k-d tree selection as the tree's record file, with
// the two spill files of its partitions made on first use.
class PointFile : public numeric::KdRecordFile {
  public:
    // Slot 0 borrows the caller's point file, while slots 1 and 2 belong to this object. The
    // destructor therefore starts at 1, because the ScratchFile in knots_from_tree closes the
    // point file itself.
    PointFile(HostUtilFile* points, int32_t record_doubles, int32_t block)
        : files_{points, nullptr, nullptr}, bytes_(8.0 * record_doubles), block_(block) {}
    ~PointFile() override {
        for (int k = 1; k < 3; ++k)
            if (files_[k] != nullptr) hostUtilClose(files_[k], kUtilCloseDelete);
    }
    PointFile(const PointFile&) = delete;
    PointFile& operator=(const PointFile&) = delete;
    int block_records() const override { return block_; }
    // Turns a record number into a byte offset: with 3 doubles per record, record 10 starts at
    // byte 240. A spill file that has not been written yet is still null, so reading it returns
    // false.
    bool read(int file, int64_t first, int n, double* out) override {
        return seek_read(files_[file], double(first) * bytes_, out, int64_t(double(n) * bytes_));
    }
    bool write(int file, int64_t first, int n, const double* records) override {
        // The first write to a spill slot creates its file. If that gives null, seek_write returns
        // false and the slot is tried again on the next write.
        if (files_[file] == nullptr) files_[file] = open_utility_stream();
        return seek_write(files_[file], double(first) * bytes_, records, int64_t(double(n) * bytes_));
    }

  private:
    HostUtilFile* files_[3];
    double bytes_;
    int block_;
};

// Both ends of the box count as inside. The test is written in the negative so that a NaN
// coordinate, which fails every comparison, is outside.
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
        // A failed lookup and a variable number of 0 both mean that the variable is absent. That
        // ends the step, so the loop goes on with usable numbers only.
        if (hostFindVariable(ds, names[j], int32_t(std::strlen(names[j])), &number, 0) != 0 || number == 0) {
            hostIssueMessage(kCataloguePeltrax, kMsgKnotVariableMissing, int32_t(std::strlen(names[j])), names[j]);
            exit_procedure(kStepError, 0, ctx->program);
        }
        vars[size_t(j)] = number;
    }
    // The fields are bound in the order of vars, so after each load row[j] is coordinate j, the
    // order that the bounds and the knot matrix use.
    void* record = open_variable_record(ctx, ds, vars.data(), d, kKnotOption);
    // The distinct points go to the scratch file as they are found and are
    // read back at the end.
    ScratchFile scratch("UTSCR");
    // False without a message, unlike the case of no usable rows below; the caller sets the skip
    // status for both.
    if (scratch.file == nullptr) return false;
    std::vector<double> row(size_t(d) + 1, 0.0);
    DistinctKnots distinct(d, false);
    int64_t K = 0;
    const double bytes = 8.0 * d;
    while (next_data_set_observation(ds)) {
        hostRecordLoad(record, row.data());
        bool usable = true;
        for (int32_t j = 0; j < d; ++j) usable = usable && !std::isnan(row[size_t(j)]);
        if (!usable || (bounded && !inside(row.data(), d, lower, upper))) continue;
        // A point already seen is dropped here, so the knots stay in the order in which their
        // first copies appear in the data set.
        if (!distinct.add(row.data())) continue;
        // Point K starts at K * 8d bytes. With two variables the third distinct point (K = 2) goes
        // to byte 32, so the file is a gapless K by d matrix that the final read takes in one
        // piece.
        if (!seek_write(scratch.file, double(K) * bytes, row.data(), int64_t(bytes))) return false;
        ++K;
    }
    if (K == 0) {
        hostIssueMessage(kCataloguePeltrax, kMsgNoKnotRows);
        return false;
    }
    knots->assign(size_t(K) * size_t(d), 0.0);
    return seek_read(scratch.file, 0.0, knots->data(), int64_t(double(K) * bytes));
}

// The coordinates of the statement's variables in a data work-file record;
// false when one is not finite.
bool point_at(const PelFitContext* ctx, const double* record, const int32_t* vars, int32_t dims, double* x) {
    // A record starts with its class values; the continuous ones follow, and the variable numbers
    // count from there.
    const double* cont = record + ctx->data->class_count;
    bool usable = true;
    for (int32_t j = 0; j < dims; ++j) {
        x[j] = raw_continuous_value(ctx->model, cont, vars[j]);
        // The loop does not stop at a bad value, so x is completely filled even when the result is
        // false.
        usable = usable && std::isfinite(x[j]);
    }
    return usable;
}

// Knots from a k-d tree over the used observations within the bounds, each
// repeated by its frequency. The point records go to the point file, and
// the tree is built from there: in memory when the memory the host reports
// holds them all, else by partitioning them inside the file. Both give the
// same tree and knots. 0, or the failure's message number, or -1 for a work
// file that fails (no message).
int32_t knots_from_tree(PelFitContext* ctx, const RandomStatement& rs, const int32_t* vars, int32_t dims,
                        bool bounded, const double* lower, const double* upper, RadialSmootherSettings* sm,
                        std::vector<double>* knots) {
    GroupData* d = ctx->data;
    ScratchFile points("UTKDT");
    if (points.file == nullptr) return -1;
    // A point record is the coordinates followed by one more double, the number of its
    // observation.
    const int32_t len = dims + 1;
    std::vector<double> block(size_t(kPointBlock) * size_t(len));
    std::vector<double> record(size_t(d->record_values));
    RecordStream out{};
    out.file = points.file;
    out.record_length = 8 * len;
    out.capacity = kPointBlock;
    out.buffer = block.data();
    std::vector<double> pt(static_cast<size_t>(len));
    for (int64_t i = 0; i < d->obs_used; ++i) {
        if (!read_data_record(ctx, i, record.data())) return -1;
        // Without a FREQ array each observation counts once.
        const double f = d->used_freq != nullptr ? d->used_freq[i] : 1.0;
        // Writing the frequency test as !(f >= 1) drops a NaN frequency together with those below
        // 1.
        if (!point_at(ctx, record.data(), vars, dims, pt.data()) || !(f >= 1) ||
            (bounded && !inside(pt.data(), dims, lower, upper)))
            continue;
        pt[size_t(dims)] = double(i);
        // The frequency is truncated: 2.7 writes two copies, for c = 2 and c = 1.
        for (double c = std::trunc(f); c >= 1; c -= 1) {
            std::memcpy(&block[size_t(out.pending) * size_t(len)], pt.data(), sizeof(double) * size_t(len));
            // The buffer holds kPointBlock records and the next copy lands at out.pending, so a
            // full block has to be flushed before another copy or the buffer would be overrun.
            if (++out.pending == kPointBlock && flush_record_stream(&out) < 0) return -1;
        }
    }
    // Writes the last, partly filled block. The point count is taken after it, so that the total
    // covers these records, and it counts repeated copies rather than observations.
    if (flush_record_stream(&out) < 0) return -1;
    const int64_t N = out.position;
    // The stream's record count is a 32-bit integer, so a larger total is refused before the cast
    // below.
    if (N > INT_MAX) return kMsgKnotTreeFailed;
    KdKnotOptions opt;
    opt.d = dims;
    opt.bucket = knot_bucket_size(rs.requested_knots, rs.bucket_size, dims, double(N));
    opt.centres = rs.knot_type != 0;
    opt.nearest = rs.knot_nearest;
    KnotPoints pts;
    pts.count = N;
    // The callback reads into the same record buffer as the loop above, captured by reference.
    // That is sound because the loop has finished and the buffer outlives pts.
    pts.observation = [ctx, vars, dims, &record](int64_t r, double* x) {
        return read_data_record(ctx, r, record.data()) && point_at(ctx, record.data(), vars, dims, x);
    };
    KnotTree tree;
    int32_t failure;
    if (N < 1) {
        failure = kMsgNoKnotPoints;
    } else {
        // The tree's stream over the point file; its buffer is sized from the
        // memory the host reports.
        RecordStream stream{};
        stream.file = points.file;
        stream.record_length = 8 * len;
        stream.count = int32_t(N);
        // Created for its effect on stream.capacity, which decides between the two ways below. The
        // index itself is not passed to kdtree_knots.
        KdTreeIndex* sizing = kdtree_index_create(&stream, dims, opt.bucket);
        if (sizing == nullptr) return kMsgKnotTreeFailed;
        std::vector<void*> pointers;
        std::vector<const double*> rows;
        std::unique_ptr<PointFile> file;
        // With 1000 points, a capacity of 1000 or more loads them all. A capacity of 400
        // partitions inside the file with blocks of 100 records.
        if (stream.capacity >= N) {
            pointers.resize(size_t(N));
            if (read_record_block(&stream, pointers.data()) != N) {
                kdtree_index_free(sizing, &stream);
                return -1;
            }
            for (void* r : pointers) rows.push_back(static_cast<const double*>(r));
            pts.rows = rows.data();
        } else {
            // The partitions hold four blocks in memory.
            file = std::make_unique<PointFile>(points.file, len, std::max(1, stream.capacity / 4));
            pts.file = file.get();
        }
        failure = kdtree_knots(pts, opt, lower, upper, knots, &tree);
        // Closes the spill files while the point file is still open. The index is freed only after
        // kdtree_knots has returned, because rows holds the addresses that read_record_block gave
        // for this stream.
        file.reset();
        kdtree_index_free(sizing, &stream);
    }
    if (failure == 0 || failure == kMsgTooFewKnots) {
        const int32_t nodes = int32_t(tree.coord.size());
        sm->tree_nodes = nodes;
        // The tree is a local object, so its arrays are copied to group storage, which the
        // settings can keep pointing at after the return.
        sm->tree_coord = group_new<int32_t>(ctx, nodes);
        sm->tree_left = group_new<int32_t>(ctx, nodes);
        sm->tree_right = group_new<int32_t>(ctx, nodes);
        sm->tree_value = group_new<double>(ctx, nodes);
        std::copy(tree.coord.begin(), tree.coord.end(), sm->tree_coord);
        std::copy(tree.left.begin(), tree.left.end(), sm->tree_left);
        std::copy(tree.right.begin(), tree.right.end(), sm->tree_right);
        std::copy(tree.value.begin(), tree.value.end(), sm->tree_value);
    }
    return failure;
}

}  // namespace

// Works in a fixed order: ranges, bounds, knots by the chosen method, limits on their number, then
// the basis transform. A null result means that skip_status has been called. The settings and
// their arrays live in group storage, so the caller frees nothing.
RadialSmootherSettings* build_radial_knots(PelFitContext* ctx, GroupData* d, const RandomStatement& rs,
                                           const int32_t* vars, int32_t dims, const char* const* names) {
    // The variables' ranges over the used observations; a knot bound given
    // replaces its end of the range, and then points outside are skipped.
    std::vector<double> lower(size_t(dims), 1.7976931348623157e308), upper(size_t(dims), -1.7976931348623157e308);
    std::vector<double> record(static_cast<size_t>(d->record_values)), x(static_cast<size_t>(dims));
    for (int64_t i = 0; i < d->obs_used; ++i) {
        if (!read_data_record(ctx, i, record.data())) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kDataRecordUnreadable, int32_t(i + 1));
            skip_status(ctx);
            return nullptr;
        }
        // One coordinate that is not finite removes the observation from the ranges of all the
        // variables, the same rule the tree applies to its points.
        if (!point_at(ctx, record.data(), vars, dims, x.data())) continue;
        for (int32_t j = 0; j < dims; ++j) {
            lower[size_t(j)] = std::min(lower[size_t(j)], x[size_t(j)]);
            upper[size_t(j)] = std::max(upper[size_t(j)], x[size_t(j)]);
        }
    }
    bool bounded = false;
    for (int32_t j = 0; j < dims; ++j) {
        // NaN marks a bound that was not given. A single bound switches the test on for every
        // variable, with the observed range at the open ends: data from 0 to 10 and a lower bound
        // of 3 give the box 3 to 10. Rows of a knot data set outside that box are then skipped
        // too.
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
    // Up to three variables the default order is 2; beyond that it grows by a half per variable,
    // so four give 3 and five give 3.5.
    sm->order = std::isnan(rs.smoother_order) ? (dims <= 3 ? 2.0 : dims / 2.0 + 1.0) : rs.smoother_order;
    sm->no_log_term = rs.no_log_term;
    sm->print_tree = rs.print_tree;
    sm->print_knots = rs.print_knots;
    sm->names = names;
    std::vector<double> knots;
    int32_t failure = 0;
    // Method 1 without a data set does not end here; it falls through to the tree, as do the
    // methods other than 2.
    if (rs.knot_method == 1 && rs.knot_data != nullptr) {
        if (!knots_from_data_set(ctx, rs, dims, names, bounded, lower.data(), upper.data(), &knots)) {
            skip_status(ctx);
            return nullptr;
        }
    } else if (rs.knot_method == 2) {
        std::vector<int32_t> counts(static_cast<size_t>(dims));
        // The last count given serves the remaining variables: counts 8 and 4 with three variables
        // become 8, 4, 4. With none given, one variable gets 10 grid points and several get 5
        // each.
        for (int32_t j = 0; j < dims; ++j)
            counts[size_t(j)] = j < rs.grid_count_n ? rs.grid_counts[j]
                                : rs.grid_count_n > 0 ? rs.grid_counts[rs.grid_count_n - 1]
                                : (dims == 1 ? 10 : 5);
        // The product is formed as a double so that it cannot wrap round before the test. Eight
        // variables at 5 points give 390625 and pass here, to be stopped by the knot limit further
        // down.
        double K = 1;
        for (int32_t c : counts) K *= c;
        if (K > 1e6) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kArrayTooLarge, K);
            skip_status(ctx);
            return nullptr;
        }
        grid_knots(dims, counts.data(), lower.data(), upper.data(), &knots);
    } else {
        failure = knots_from_tree(ctx, rs, vars, dims, bounded, lower.data(), upper.data(), sm, &knots);
        // A negative code has no message of its own. Positive codes are message numbers and are
        // issued below, together with the check on the number of knots.
        if (failure < 0) {
            skip_status(ctx);
            return nullptr;
        }
    }
    // There must be at least as many knots as variables, so two knots for three variables fail. An
    // earlier failure keeps its own number.
    if (failure == 0 && int64_t(knots.size()) / dims < dims) failure = kMsgTooFewKnots;
    if (failure != 0) {
        hostIssueMessage(kCataloguePeltrax, failure);
        skip_status(ctx);
        return nullptr;
    }
    const int64_t K = int64_t(knots.size()) / dims;
    if (K > 100000) {
        // The size reported is that of a K by K matrix, multiplied as doubles because the square
        // no longer fits a 32-bit integer.
        hostIssueMessage(kCataloguePeltrax, datamsg::kArrayTooLarge, double(K) * double(K));
        skip_status(ctx);
        return nullptr;
    }
    sm->knot_count = int32_t(K);
    sm->knots = group_new<double>(ctx, double(knots.size()));
    std::copy(knots.begin(), knots.end(), sm->knots);
    PelCovContext cov{};
    // Both pools are the group's, so what the transform allocates lasts as long as the settings
    // that refer to it. A tolerance that is zero, negative or NaN gives way to the default.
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
