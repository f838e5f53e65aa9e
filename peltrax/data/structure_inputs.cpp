/*
 * Reads matrices from a data set, and gives the covariance records of the random statements the
 * coordinates, row positions, group levels and distance ranges they work with. attach_coordinates
 * must run first: it assigns each R-side value a slot in a packed row, fills the G-side
 * coordinates from the observations, and prepares the distance ranges and spline transforms. After
 * that record_coordinates packs one row by those slots, and place_row_coordinates spreads packed
 * rows over the arrays the records point at. A statement's records are adjacent, so shared
 * pointers are set by walking back from its last record to the one marked opens_statement.
 */
#include "peltrax/data/structure_inputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/abi/host_kernel.h"
#include "common/host/data_set_reading.h"
#include "common/host/host_pool.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/smoothers.h"
#include "peltrax/data/data_messages.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/data/level_coords.h"
#include "peltrax/records/table_layer.h"

namespace ovr::peltrax {
namespace {

constexpr const char* kOption = "LDATA=";
// The largest packed matrix in bytes.
constexpr double kMatrixBytesLimit = 2104533974.06;

// Index into a symmetric matrix stored as its lower triangle, row by row from 0. Swapping the
// arguments gives the same element: (2,1) and (1,2) are both 3 + 1 = 4.
inline int64_t packed_at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// A 0-based index from a 1-based value, truncated toward zero; range-tested
// as a double first, so a huge or missing value is simply out of range.
bool index_of(double value, int64_t count, int64_t* out) {
    // A value of 2.9 gives index 1, while 0.5 gives -1 and is refused. NaN fails the negated test
    // below as well, so the cast to an integer sees only values in range, and out is left alone on
    // failure.
    const double k = std::trunc(value) - 1.0;
    if (!(k >= 0.0 && k < double(count))) return false;
    *out = int64_t(k);
    return true;
}

// Returns 0 when the variable is not there, which the callers use as their test for absence.
int32_t find_variable(HostDataSet* ds, const char* name) {
    int32_t number = 0;
    return hostFindVariable(ds, name, int32_t(std::strlen(name)), &number, 0) == 0 ? number : 0;
}

// False (after 839/809) when the variable is not numeric.
bool numeric(HostDataSet* ds, int32_t number, const std::string& set) {
    HostVarDescriptor* d = nullptr;
    // A descriptor that cannot be had gives false without a message.
    if (hostGetVariableDescriptor(ds, number, &d) != 0 || d == nullptr) return false;
    if (d->type == kHostVarNumeric) return true;
    hostIssueMessage(kCataloguePeltrax, datamsg::kLdataNotNumeric, int32_t(d->name_length), d->name, kOption,
                     int32_t(set.size()), set.c_str());
    return false;
}

// Does not return, and the callers count on it: after a failed check they go straight on using the
// variable numbers.
[[noreturn]] void stop(PelFitContext* ctx, int32_t status) { exit_procedure(status, 0, ctx->program); }

}  // namespace

// Binds the variables, in the order given, to consecutive 8-byte fields, so the caller's buffer
// needs at least count doubles. A data set that cannot be read ends the step instead of returning
// null.
void* open_variable_record(PelFitContext* ctx, HostDataSet* ds, const int32_t* vars, int32_t count,
                           const char* option) {
    hostExt212Slot72(ds);
    void* record = nullptr;
    hostRecordOpen(ds, count, &record);
    // Variable k lands at byte 8k, so the third one is element 2 of the caller's array of doubles.
    for (int32_t k = 0; k < count; ++k) hostRecordGetValue(record, vars[k], 8 * k, nullptr, 8, kHostFieldStored, 0, 0);
    hostRecordClose(record);
    if (hostDataSetClose(nullptr, ds) != 0) {
        hostIssueMessage(kCataloguePeltrax, datamsg::kDataSetUnreadable, option);
        stop(ctx, kStepError);
    }
    // Comes last, so that the caller can begin its read loop at once with the first observation.
    hostDataSetRewind(ds, kHostRewindGroup);
    return record;
}

// Returns q packed m by m matrices in group storage. Faults in the layout end the step, whereas a
// missing index value in an observation only skips the group and returns null. When several
// observations give the same element, the last one read stands.
double** read_ldata_matrices(PelFitContext* ctx, HostDataSet* ds, int32_t m, int32_t q) {
    const std::string set = data_set_name(ds);
    const int32_t L = int32_t(set.size());
    // The layout: Parm and Row, then Col with Value (sparse) or Col1 .. Colm.
    const int32_t parm = find_variable(ds, "Parm");
    // A fault in Parm is only noted at first, so that Row is looked up and reported as well before
    // the step ends.
    bool failed = false;
    if (parm == 0) {
        hostIssueMessage(kCataloguePeltrax, datamsg::kLdataMissingVariable, m, "Parm", L, set.c_str());
        failed = true;
    } else if (!numeric(ds, parm, set)) {
        failed = true;
    }
    const int32_t row = find_variable(ds, "Row");
    if (row == 0) {
        if (parm == 0) hostIssueMessage(kCataloguePeltrax, datamsg::kLdataNoParmNoRow, kOption, L, set.c_str());
        else hostIssueMessage(kCataloguePeltrax, datamsg::kLdataMissingVariable, m, "Row", L, set.c_str());
        stop(ctx, kStepError);
    }
    if (!numeric(ds, row, set) || failed) stop(ctx, kStepError);
    // This order fixes the cells of each observation: Parm in 0, Row in 1, and from 2 on either
    // Col and Value or the dense columns.
    std::vector<int32_t> vars = {parm, row};
    const int32_t col = find_variable(ds, "Col");
    // The presence of Col alone selects the sparse form; Col1 and its followers are then not
    // looked up.
    const bool sparse = col != 0;
    std::vector<int32_t> present;  // dense form: the column of each bound variable
    if (sparse) {
        if (!numeric(ds, col, set)) stop(ctx, kStepError);
        const int32_t value = find_variable(ds, "Value");
        if (value == 0) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kLdataMissingVariable, m, "Value", L, set.c_str());
            stop(ctx, kStepError);
        }
        if (!numeric(ds, value, set)) stop(ctx, kStepError);
        vars.push_back(col);
        vars.push_back(value);
    } else {
        for (int32_t j = 1; j <= m; ++j) {
            const std::string name = "Col" + std::to_string(j);
            // Names stop at eight characters: Col99999 is the last that fits, and the search ends
            // at 100000.
            if (name.size() > 8) break;
            const int32_t v = find_variable(ds, name.c_str());
            // A dense column may be absent. Recording the index of those found keeps the cells and
            // the matrix columns in step.
            if (v == 0) continue;
            if (!numeric(ds, v, set)) stop(ctx, kStepError);
            vars.push_back(v);
            present.push_back(j - 1);
        }
    }
    // Computed as a double and tested before the cast, so a large m is refused instead of
    // overflowing. For m = 3 the size is 6.
    const double size = 0.5 * double(m) * (double(m) + 1.0);
    if (8.0 * size > kMatrixBytesLimit) {
        hostIssueMessage(kCataloguePeltrax, datamsg::kArrayTooLarge, size);
        stop(ctx, kStepNoMemory);
    }
    const int64_t packed = int64_t(size);
    auto** out = group_new<double*>(ctx, std::max(q, 1));
    // When m is 0 there is nothing to store and the matrix pointers are null. The read loop does
    // not touch them, since no Row value is then in range.
    for (int32_t k = 0; k < q; ++k) out[k] = packed > 0 ? group_new<double>(ctx, double(packed)) : nullptr;

    const int32_t fields = int32_t(vars.size());
    void* record = open_variable_record(ctx, ds, vars.data(), fields, kOption);
    std::vector<double> cells(size_t(fields) + 1, 0.0);
    const char* missing_name = nullptr;
    while (missing_name == nullptr && next_data_set_observation(ds)) {
        hostRecordLoad(record, cells.data());
        // A missing Parm or Row ends the whole read, since the values could not be placed in a
        // matrix.
        if (!std::isfinite(cells[0])) missing_name = "Parm";
        else if (!std::isfinite(cells[1])) missing_name = "Row";
        if (missing_name != nullptr) break;
        int64_t k = 0, r = 0;
        // An index outside the matrices, unlike a missing one, only drops its observation, and
        // does so silently.
        if (!index_of(cells[0], q, &k) || !index_of(cells[1], m, &r)) continue;
        double* a = out[k];
        if (sparse) {
            if (!std::isfinite(cells[2])) {
                missing_name = "Col";
                break;
            }
            int64_t c = 0;
            if (!index_of(cells[2], m, &c)) continue;
            // A missing Value stores 0, whereas the dense form below leaves the element as it was.
            // An observation for (2,1) and a later one for (1,2) write the same element.
            a[packed_at(r, c)] = std::isfinite(cells[3]) ? cells[3] : 0.0;
            continue;
        }
        // Absent columns are 0; a present column with a missing value keeps
        // what the element had.
        size_t next = 0;
        // The row is written across all m columns, those beyond the diagonal included: row 0 of a
        // 3 by 3 matrix sets elements 0, 1 and 3. Rows therefore share elements, and their order
        // in the data set matters.
        for (int64_t j = 0; j < m; ++j) {
            // present is ascending, so one cursor is enough. With Col1 and Col3 bound, j = 0 reads
            // cell 2, j = 1 is absent and stores 0, and j = 2 reads cell 3.
            if (next < present.size() && present[next] == j) {
                const double v = cells[2 + next++];
                if (std::isfinite(v)) a[packed_at(r, j)] = v;
            } else {
                a[packed_at(r, j)] = 0.0;
            }
        }
    }
    if (missing_name != nullptr) {
        hostIssueMessage(kCataloguePeltrax, datamsg::kLdataMissingValue, kOption, missing_name);
        skip_status(ctx);
        return nullptr;
    }
    return out;
}

namespace {

// Lowers range[0] and raises range[1] by the distance between two points of
// c coordinates; points that coincide or miss a coordinate count for nothing.
void widen_range(const double* a, const double* b, int32_t c, double* range) {
    double s = 0.0;
    for (int32_t j = 0; j < c; ++j) {
        const double t = a[j] - b[j];
        s += t * t;
    }
    // A NaN coordinate makes the sum NaN, which fails the first test; an infinite sum fails the
    // second. The points (0,0) and (3,4) pass with 25 and give the distance 5.
    if (!(s > 0.0) || !std::isfinite(s)) return;
    const double dist = std::sqrt(s);
    range[0] = std::min(range[0], dist);
    range[1] = std::max(range[1], dist);
}

// The GROUP= levels of the R-side statements lead a row's R-side values:
// one value each, and a level array the statement's record reads.
void attach_row_groups(PelFitContext* ctx, const GroupData* d, RandomEffectsSetup* s) {
    // Room for the largest subject, times the row factor of the model, and for at least one row.
    const double rows = double(std::max<int64_t>(d->max_subject_rows, 1)) * multinomial_row_factor(ctx);
    for (int32_t k = 0; k < s->row_group_count; ++k) {
        RowGroupSource& g = s->row_groups[k];
        g.row_offset = k;
        g.levels = group_new<int32_t>(ctx, rows);
        if (g.blocks) g.positions = group_new<int32_t>(ctx, rows);
        // The records of a statement share one level array, and the kind of source decides which
        // field points at it: as position, as block with a separate position array, or as group.
        // The arrays are filled later, by place_row_coordinates.
        for (RandomEffectRecord* x = g.record; ; --x) {
            if (g.places) {
                x->row_position = g.levels;
            } else if (g.blocks) {
                x->row_block = g.levels;
                x->row_position = g.positions;
            } else {
                x->row_group = g.levels;
            }
            // Tested after the record is set, so the opening record is included. The comparison
            // with the first record keeps the walk from leaving the array.
            if (x->opens_statement || x == s->records) break;
        }
    }
    // Sets the width rather than adding to it, so this has to run before the positions and
    // coordinates claim their slots.
    s->r_coord_width = s->row_group_count;
}

// The statements placed by position read each row's position, the value
// after the GROUP= levels.
void attach_row_positions(PelFitContext* ctx, const GroupData* d, RandomEffectsSetup* s) {
    // Null tells the packing and unpacking functions that a row carries no position.
    s->row_positions = nullptr;
    if (s->position_record_count == 0) return;
    // Takes one more slot: after two group sources the offset is 2 and the width becomes 3.
    s->position_offset = s->r_coord_width++;
    s->row_positions = group_new<int32_t>(ctx, double(std::max<int64_t>(d->max_subject_rows, 1)));
    for (int32_t k = 0; k < s->position_record_count; ++k)
        for (RandomEffectRecord* x = s->position_records[k]; ; --x) {
            x->row_position = s->row_positions;
            if (x->opens_statement || x == s->records) break;
        }
}

}  // namespace

int32_t lear_distance_range(PelFitContext* ctx, GroupData* d, const RandomEffectRecord* records,
                            const CoordinateSource& src, const std::vector<double>& points) {
    // Holds the smallest and the largest distance. The starting values are reversed, so the first
    // pair that counts sets both.
    double* range = group_new<double>(ctx, 2);
    range[0] = 1.7976931348623157e308;
    range[1] = 0.0;
    const int32_t c = src.count;
    if (src.r_side) {
        // Pairs of rows of one subject, over every subject of the group.
        const int32_t ints = d->index_record_ints;
        std::vector<int32_t> index;
        for (int32_t subject = 0; subject < d->subject_count; ++subject) {
            const int64_t n = d->subject_rows[subject];
            // A subject with a single row has no pairs.
            if (n < 2) continue;
            // subject_rows is two arrays end to end, the row counts and then the first row
            // numbers. With five subjects, the first row of subject 2 is element 7.
            const int64_t first = d->subject_rows[d->subject_count + subject];
            index.resize(size_t(ints) * size_t(n));
            // The index file holds 4-byte integers, a fixed number per record, so a subject's rows
            // are read in one piece from first * 4 * ints.
            if (hostUtilSeek(d->index_file, double(first) * 4.0 * ints) < 0 ||
                hostUtilRead(d->index_file, index.data(), int64_t(4 * index.size())) < 0) {
                hostIssueMessage(kCataloguePeltrax, datamsg::kDataRecordUnreadable, int32_t(first + 1));
                return 1;
            }
            for (int64_t a = 0; a < n; ++a) {
                // The first integer of an index record is the number of the used observation,
                // which selects the row of points. Numbers outside the used observations are
                // passed over.
                const int64_t ra = index[size_t(a) * size_t(ints)];
                if (ra < 0 || ra >= d->obs_used) continue;
                // With b below a each pair is met once; four rows give six pairs.
                for (int64_t b = 0; b < a; ++b) {
                    const int64_t rb = index[size_t(b) * size_t(ints)];
                    if (rb < 0 || rb >= d->obs_used) continue;
                    widen_range(&points[size_t(ra) * size_t(c)], &points[size_t(rb) * size_t(c)], c, range);
                }
            }
        }
    } else {
        // Pairs of the effect's levels.
        const RandomEffectRecord* rec = src.record;
        // The coordinates must already be final here, so create_work_pool has to run first. Levels
        // without observations still hold missing values, and widen_range ignores their pairs.
        const int64_t rows = std::max(rec->store_order, 1);
        for (int64_t a = 0; a < rows; ++a)
            for (int64_t b = 0; b < a; ++b) widen_range(rec->coords + a * c, rec->coords + b * c, c, range);
    }
    // No two distinct points: every distance is the smallest.
    if (range[0] > range[1]) range[0] = range[1] = 0.0;
    // Every record of the statement gets the same pointer, so they all see one range.
    for (RandomEffectRecord* x = src.record;; --x) {
        x->lear_range = range;
        if (x->opens_statement || x == records) break;
    }
    return 0;
}

// Reads the used observations once more and hands their coordinates to the G-side levels they
// belong to; coord_finish then completes the result. The named pool serves only this call and is
// released on each way out after it exists. Returns 1 when a record cannot be read; a lack of
// memory ends the step.
int32_t create_work_pool(PelFitContext* ctx, GroupData* d, RandomEffectsSetup* s, LevelCoordWork* work,
                         const int32_t* work_statement, int32_t count) {
    HostKernel* kernel = g_host.kernel;
    // With no kernel, or no create entry, the pool stays null and is handled like a failed
    // creation.
    auto create = kernel != nullptr ? slot_entry<KernelNamedPoolCreateFn>(kernel, kKernelNamedPoolCreate) : nullptr;
    int32_t status = 0;
    void* pool = create != nullptr ? create(kernel, &status, 0, "WORKPOOL") : nullptr;
    if (pool == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    auto release = [&] { slot_entry<NamedPoolReleaseFn>(pool, kNamedPoolRelease)(pool); };
    // The levels of the records with coordinates; none: nothing to do.
    int64_t levels = 0;
    // Summed in 64 bits over the entries. With no entries the function leaves here without reading
    // an observation.
    for (int32_t w = 0; w < count; ++w) levels += int64_t(work[w].order);
    if (levels == 0) {
        release();
        return 0;
    }
    // The mean rule counts the values of every entry, whatever the number of
    // levels against the number of observations.
    auto allocate = slot_entry<NamedPoolAllocateFn>(pool, kNamedPoolAllocate);
    for (int32_t w = 0; w < count; ++w) {
        work[w].counts = nullptr;
        if (work[w].rule != 3) continue;
        const double bytes = 8.0 * double(work[w].order) * double(work[w].c);
        // The size is tested as a double before the cast, and a size out of range takes the same
        // path as a failed allocation. 100 levels with 2 coordinates need 1600 bytes, zeroed
        // because the counts are built up from nothing.
        work[w].counts = bytes < 9.0e18 ? static_cast<double*>(allocate(pool, int64_t(bytes), kNamedPoolZeroed)) : nullptr;
        if (work[w].counts == nullptr) {
            release();
            exit_procedure(kStepNoMemory, 0, ctx->program);
        }
    }
    const effects::ModelDesc* md = ctx->model;
    std::vector<double> record(size_t(d->record_values));
    std::vector<double> values;
    int32_t result = 0;
    for (int64_t i = 0; i < d->obs_used && result == 0; ++i) {
        if (!read_data_record(ctx, i, record.data())) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kDataRecordUnreadable, int32_t(i + 1));
            result = 1;
            break;
        }
        const double* cont = record.data() + d->class_count;
        for (int32_t w = 0; w < count; ++w) {
            const RandomStatement& st = ctx->randoms[work_statement[w]];
            // The coordinates belong to the statement, so they are collected once per observation
            // and serve all its effects.
            values.resize(size_t(st.coord_count));
            for (int32_t c = 0; c < st.coord_count; ++c) values[size_t(c)] = raw_continuous_value(md, cont, st.coord_at[c]);
            for (int32_t e = 0; e < s->effect_count; ++e) {
                const RandomColumnEffect& c = s->effects[e];
                if (c.statement != work_statement[w]) continue;
                int32_t level = 0, group = 0;
                // An observation that has no level in this effect adds nothing to it.
                if (!random_effect_level(ctx, c, record.data(), &level, &group)) continue;
                // The level counts from the effect's first column, while the coordinate rows count
                // over the statement: level 2 of an effect that starts at column 4 is row 6.
                const int32_t row_level = c.column + level;
                coord_accumulate(&work[w], 1, &group, &row_level, values.data());
            }
        }
    }
    // Skipped after a failed read, since the sums would cover only part of the observations.
    if (result == 0) coord_finish(work, count);
    // The counts lie in the pool about to be released, so the caller's entries are cleared and
    // keep no dangling pointers.
    for (int32_t w = 0; w < count; ++w) work[w].counts = nullptr;
    release();
    return result;
}

// Returns 0, or 1 as soon as a read, a distance range or a spline transform fails. The steps
// depend on each other: slots first, then the spans, the level coordinates, and the distance
// ranges that use those coordinates.
int32_t attach_coordinates(PelFitContext* ctx, GroupData* d, RandomEffectsSetup* s) {
    s->coord_source_count = 0;
    s->r_coord_width = 0;
    int32_t sources = 0, splines = 0;
    for (int32_t r = 0; r < ctx->random_count; ++r) sources += ctx->randoms[r].cov_type == kCovSP ? 1 : 0;
    for (int32_t e = 0; e < s->effect_count; ++e) splines += s->effects[e].smoother != nullptr && s->effects[e].smoother->pspline != nullptr ? 1 : 0;
    // These two run before the early return because GROUP= levels and positions are needed even
    // without spatial coordinates or splines. They also take the first slots of the packed row.
    attach_row_groups(ctx, d, s);
    attach_row_positions(ctx, d, s);
    if (sources == 0 && splines == 0) return 0;
    s->coord_sources = group_new<CoordinateSource>(ctx, std::max(sources, 1));
    // The range of each P-spline's variable over the used observations.
    std::vector<double> spline_low(size_t(s->effect_count), 1.7976931348623157e308);
    // Low starts at the top and high at the bottom, so the first finite value sets both.
    std::vector<double> spline_high(size_t(s->effect_count), -1.7976931348623157e308);
    // The statements' closing records, in statement order.
    std::vector<RandomEffectRecord*> closing;
    for (int32_t k = 0; k < s->record_count; ++k)
        if (s->records[k].closes_statement) closing.push_back(&s->records[k]);
    std::vector<LevelCoordWork> work;
    std::vector<int32_t> work_statement;
    // closing[r] is the last record of statement r, the starting point of every walk back. The
    // second condition keeps r inside that list.
    for (int32_t r = 0; r < ctx->random_count && size_t(r) < closing.size(); ++r) {
        const RandomStatement& st = ctx->randoms[r];
        if (st.cov_type != kCovSP) continue;
        CoordinateSource& src = s->coord_sources[s->coord_source_count++];
        RandomEffectRecord* rec = closing[size_t(r)];
        src.record = rec;
        src.statement = r;
        src.count = st.coord_count;
        src.at = st.coord_at;
        src.r_side = rec->r_side;
        if (rec->band == kSpMAT && rec->matern == nullptr) {
            // The Matern correlations of the record, kept by (smoothness,
            // scaled distance) while the parameters stay.
            auto* cache = group_new<MaternCache>(ctx, 1);
            cache->enabled = 1;
            int32_t kilobytes = 0;
            // When the host cannot report its memory, the capacity is worked out from 0 kilobytes.
            cache->capacity = matern_cache_capacity(hostAvailableMemory(&kilobytes, 0) == 0 ? kilobytes : 0);
            // Two values per group, so three groups need six; at least one group is assumed.
            cache->last_params = group_new<double>(ctx, 2.0 * std::max(rec->group_count, 1));
            for (RandomEffectRecord* x = rec; ; --x) {
                x->matern = cache;
                if (x->opens_statement || x == s->records) break;
            }
        }
        if (rec->r_side) {
            // The statement's coordinates follow the slots already taken. After one group level
            // and a position, two coordinates get offset 2 and the width becomes 4. The pointer to
            // them is not set until place_row_coordinates runs.
            src.row_offset = s->r_coord_width;
            s->r_coord_width += st.coord_count;
            continue;
        }
        // G side: one coordinate row per row of the statement's store,
        // missing until a level's observations give it.
        const int64_t rows = std::max(rec->store_order, 1);
        // One array for the whole statement, rows by coordinates. Both the work entry and the
        // records point at it, so what create_work_pool fills in is seen by the records without a
        // copy.
        auto* coords = group_new<double>(ctx, double(rows) * st.coord_count);
        std::fill(coords, coords + rows * st.coord_count, effects::missing_value());
        LevelCoordWork w{};
        w.c = st.coord_count;
        w.order = int32_t(rows);
        w.group_count = std::max(rec->group_count, 1);
        w.rule = st.coord_rule;
        w.first_of_statement = 1;
        w.coords = coords;
        for (RandomEffectRecord* x = rec; ; --x) {
            x->coords = coords;
            x->coord_count = st.coord_count;
            if (x->opens_statement || x == s->records) break;
        }
        work.push_back(w);
        // Pushed together with the work entry, so that the same index finds both in
        // create_work_pool.
        work_statement.push_back(r);
    }
    // The R-side records learn their number of coordinates now, although the coordinates come
    // later.
    for (int32_t k = 0; k < s->coord_source_count; ++k) {
        const CoordinateSource& src = s->coord_sources[k];
        if (!src.r_side) continue;
        for (RandomEffectRecord* x = src.record; ; --x) {
            x->coord_count = src.count;
            if (x->opens_statement || x == s->records) break;
        }
    }
    // One read of the used records: the span of every statement's
    // coordinates (the scale of its default range), and each G-side
    // effect's level takes its observations' coordinates.
    const effects::ModelDesc* md = ctx->model;
    std::vector<double> record(size_t(d->record_values));
    std::vector<std::vector<double>> low(size_t(s->coord_source_count)), high(low.size());
    for (int32_t k = 0; k < s->coord_source_count; ++k) {
        low[size_t(k)].assign(size_t(s->coord_sources[k].count), 1.7976931348623157e308);
        high[size_t(k)].assign(size_t(s->coord_sources[k].count), -1.7976931348623157e308);
    }
    // The R-side SP(LEAR) statements' coordinates of every used record.
    std::vector<std::vector<double>> lear_points(size_t(s->coord_source_count));
    // Distances need the points themselves and not just their span, so these statements keep every
    // coordinate. The vectors of the others stay empty, which the read loop uses as its test.
    for (int32_t k = 0; k < s->coord_source_count; ++k)
        if (s->coord_sources[k].r_side && s->coord_sources[k].record->band == kSpLEAR)
            lear_points[size_t(k)].resize(size_t(d->obs_used) * size_t(s->coord_sources[k].count));
    for (int64_t i = 0; i < d->obs_used; ++i) {
        if (!read_data_record(ctx, i, record.data())) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kDataRecordUnreadable, int32_t(i + 1));
            return 1;
        }
        const double* cont = record.data() + d->class_count;
        for (int32_t k = 0; k < s->coord_source_count; ++k) {
            const CoordinateSource& src = s->coord_sources[k];
            for (int32_t c = 0; c < src.count; ++c) {
                const double x = raw_continuous_value(md, cont, src.at[c]);
                // Stored before the test for finite values, at i * count + c: with two
                // coordinates, record 3 fills elements 6 and 7. A missing coordinate thus keeps
                // its place, and widen_range later drops its pairs.
                if (!lear_points[size_t(k)].empty()) lear_points[size_t(k)][size_t(i) * size_t(src.count) + size_t(c)] = x;
                if (!std::isfinite(x)) continue;
                low[size_t(k)][size_t(c)] = std::min(low[size_t(k)][size_t(c)], x);
                high[size_t(k)][size_t(c)] = std::max(high[size_t(k)][size_t(c)], x);
            }
        }
        for (int32_t e = 0; e < s->effect_count; ++e) {
            const RandomColumnEffect& c = s->effects[e];
            if (c.smoother == nullptr || c.smoother->pspline == nullptr) continue;
            const double x = raw_continuous_value(md, cont, c.cont_vars[0]);
            if (!std::isfinite(x)) continue;
            spline_low[size_t(e)] = std::min(spline_low[size_t(e)], x);
            spline_high[size_t(e)] = std::max(spline_high[size_t(e)], x);
        }
    }
    // Must come before the distance ranges, because those of the G side are measured between the
    // level coordinates this call completes.
    if (create_work_pool(ctx, d, s, work.data(), work_statement.data(), int32_t(work.size())) != 0) return 1;
    for (int32_t k = 0; k < s->coord_source_count; ++k)
        if (s->coord_sources[k].record->band == kSpLEAR &&
            lear_distance_range(ctx, d, s->records, s->coord_sources[k], lear_points[size_t(k)]) != 0)
            return 1;
    // The P-splines' knots over their variables' ranges and the transforms
    // of their penalties, kept for the group.
    for (int32_t e = 0; e < s->effect_count; ++e) {
        const RandomColumnEffect& c = s->effects[e];
        if (c.smoother == nullptr || c.smoother->pspline == nullptr) continue;
        PelCovContext cov{};
        cov.pool = ctx->group_pool;
        cov.long_pool = ctx->group_pool;
        cov.tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : kCovTolDefault;
        PSplineSettings* ps = c.smoother->pspline;
        double lo = spline_low[size_t(e)], hi = spline_high[size_t(e)];
        // Without a finite value the limits are still reversed, and the spline gets the range 0 to
        // 0 instead.
        if (!(lo <= hi)) lo = hi = 0.0;
        // The knots are set in ps first; the transform of the penalty then works from the same
        // settings.
        pspline_knots(&cov, ps, lo, hi);
        if (pspline_basis_transform(&cov, ps) != 0) return 1;
    }
    for (int32_t k = 0; k < s->coord_source_count; ++k) {
        double spread = 0;
        for (int32_t c = 0; c < s->coord_sources[k].count; ++c) {
            // The spans combine into the diagonal of the box around the data: spans of 3 and 4
            // give 5. A coordinate without finite values has a negative difference and adds
            // nothing. The result is stored on the statement's closing record.
            const double t = high[size_t(k)][size_t(c)] - low[size_t(k)][size_t(c)];
            if (t > 0) spread += t * t;
        }
        s->coord_sources[k].record->coord_spread = std::sqrt(spread);
    }
    return 0;
}

// Writes one packed row of r_coord_width doubles at the offsets set by attach_coordinates. G-side
// sources are left out because their coordinates belong to levels and not to rows.
void record_coordinates(const PelFitContext* ctx, const RandomEffectsSetup* s, const double* record,
                        int32_t position, double* out) {
    const effects::ModelDesc* md = ctx->model;
    const double* cont = record + md->class_vars.size();
    // Levels travel as doubles beside the coordinates and are turned back into integers on
    // unpacking.
    for (int32_t k = 0; k < s->row_group_count; ++k)
        out[s->row_groups[k].row_offset] = double(row_group_level(ctx, s->row_groups[k], record));
    if (s->row_positions != nullptr) out[s->position_offset] = double(position);
    for (int32_t k = 0; k < s->coord_source_count; ++k) {
        const CoordinateSource& src = s->coord_sources[k];
        if (!src.r_side) continue;
        for (int32_t c = 0; c < src.count; ++c) out[src.row_offset + c] = raw_continuous_value(md, cont, src.at[c]);
    }
}

// Takes n packed rows, each with all its values side by side, and regroups them by source.
// capacity is the number of rows the output is laid out for, so a source's block starts at the
// same place whatever n is.
void place_row_coordinates(const RandomEffectsSetup* s, int64_t capacity, const double* packed, int64_t n,
                           double* rows) {
    const int32_t width = s->r_coord_width;
    for (int32_t k = 0; k < s->row_group_count; ++k) {
        const RowGroupSource& g = s->row_groups[k];
        // Keeps the writes within the level arrays. Inside this loop the name rows means this
        // count and hides the output pointer of the same name.
        const int64_t rows = std::min(n, capacity);
        for (int64_t i = 0; i < rows; ++i) g.levels[i] = int32_t(packed[i * width + g.row_offset]);
        if (g.positions == nullptr) continue;
        // Each row's place among the earlier rows of its level.
        std::unordered_map<int32_t, int32_t> seen;
        // A level not yet in the map starts at 0, so the levels 5, 7, 5 get the positions 0, 0, 1.
        for (int64_t i = 0; i < rows; ++i) g.positions[i] = seen[g.levels[i]]++;
    }
    if (s->row_positions != nullptr)
        for (int64_t i = 0; i < std::min(n, capacity); ++i)
            s->row_positions[i] = int32_t(packed[i * width + s->position_offset]);
    for (int32_t k = 0; k < s->coord_source_count; ++k) {
        const CoordinateSource& src = s->coord_sources[k];
        if (!src.r_side) continue;
        // With a capacity of 100, a source of two coordinates at offset 2 occupies elements 200 to
        // 399, and the next, at offset 4, starts at 400. The blocks stay apart as long as n does
        // not exceed the capacity.
        double* base = rows + capacity * src.row_offset;
        for (int64_t i = 0; i < n; ++i)
            std::memcpy(base + i * src.count, packed + i * width + src.row_offset, sizeof(double) * size_t(src.count));
        // The records are pointed at the caller's buffer on each call, so it has to stay alive
        // while they are in use.
        for (RandomEffectRecord* x = src.record; ; --x) {
            x->coords = base;
            if (x->opens_statement || x == s->records) break;
        }
    }
}

}  // namespace ovr::peltrax
