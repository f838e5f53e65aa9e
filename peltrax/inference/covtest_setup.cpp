// COVTEST hypotheses: what each statement's test holds, read from its node
// (INDEP, DIAGG, values, HOMOGENEITY, START, GENERAL, CINDEP, ZEROG,
// TESTDATA=), with the parameters of the fit described as the tests see them.
#include "peltrax/inference/covtest_internal.h"

namespace ovr::peltrax {
namespace covtest_detail {

namespace {

// Messages and texts of this part.
constexpr int32_t kMsgAboveUpper = 729;
constexpr int32_t kMsgBelowLower = 728;
constexpr int32_t kMsgDataSetClose = 92;
constexpr int32_t kMsgHeld = 730;
constexpr int32_t kMsgNoGroups = 737;
constexpr int32_t kMsgNotBuilt = 1931;
constexpr int32_t kMsgNotNumeric = 726;
constexpr int32_t kMsgScaleFixed = 727;
constexpr int32_t kMsgScaleTypeValue = 731;

}  // namespace

// The row label of a TESTDATA= test: library and member names.
std::string data_set_label(void* data_set) {
    // The extra zeroed byte keeps the library name terminated even when it fills its whole width.
    // The member buffer holds a two-byte length followed by up to 256 characters.
    char library[kHostLibraryNameSize + 1] = {};
    char member[2 + 256] = {};
    if (data_set == nullptr || hostDataSetInfo(data_set, kInfoLibrary, library) != 0 ||
        hostDataSetInfo(data_set, kInfoMember, member) != 0)
        return {};
    // The library name is taken at full width and then stripped of trailing blanks and zero bytes,
    // so that the dot follows its last real character.
    std::string text(library, kHostLibraryNameSize);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    int16_t length = 0;
    std::memcpy(&length, member, sizeof length);
    // The clamp keeps the copy inside the 256 characters of the buffer, whatever length was
    // stored; a negative length gives an empty member name.
    return text + "." + std::string(member + 2, size_t(std::clamp<int16_t>(length, 0, 256)));
}

// The first match wins, so the order of the tests is the precedence: a node with both TESTDATA=
// and a value list is read as TESTDATA=, and values win over any flag. A node with none of these
// is INDEP.
int32_t kind_of(const abi::StatementNode* n) {
    if (so::slot_of(n, kSlotTestData) != nullptr) return kKindTestData;
    if (so::slot_of(n, kSlotValues) != nullptr) return kKindValues;
    if (abi::node_flag(n, kFlagDiagG)) return kKindDiagG;
    if (abi::node_flag(n, kFlagHomogeneity)) return kKindHomogeneity;
    if (abi::node_flag(n, kFlagStart)) return kKindStart;
    if (abi::node_flag(n, kFlagGeneral)) return kKindGeneral;
    if (abi::node_flag(n, kFlagCIndep)) return kKindCIndep;
    if (abi::node_flag(n, kFlagZeroG)) return kKindZeroG;
    return kKindIndep;
}

// A packed lower-triangle position on the diagonal.
bool packed_diagonal(int32_t k) {
    // d runs through the diagonal positions 0, 2, 5, 9, ... because row i ends i + 1 places after
    // the row before it. Position 5 is therefore on the diagonal and position 4 is not.
    for (int32_t i = 0, d = 0; d <= k; ++i, d += i + 1)
        if (d == k) return true;
    return false;
}

// The row and column of a packed lower-triangle position.
void packed_row_col(int32_t k, int32_t* row, int32_t* col) {
    // Row i starts at i(i + 1)/2, so the loop stops at the last row whose start is not above k.
    // For k = 4 the starts are 0, 1, 3, 6, which gives row 2 and column 4 - 3 = 1.
    int32_t i = 0;
    while ((i + 1) * (i + 2) / 2 <= k) ++i;
    *row = i;
    *col = k - i * (i + 1) / 2;
}

// DIAGG: off-diagonal G-side parameters at 0.
bool diagg_fixes(const Parm& p) {
    if (!p.g_side) return false;
    // The unstructured and Cholesky types are judged by their place in the packed triangle, the
    // listed others by the variance flag. A type not listed here keeps all its parameters free
    // under DIAGG.
    switch (p.type) {
        case kCovUN:
        case kCovCHOL: return !packed_diagonal(p.position);
        case kCovAR1: case kCovARH1: case kCovTOEP: case kCovSP: case kCovARMA11: case kCovHF:
        case kCovCSH: case kCovTOEPH: case kCovARMAH11: case kCovANTE1: case kCovUNR: return !p.variance;
        default: return false;
    }
}

// The rank of the rows (of L L'), with the singularity tolerance relative to
// each diagonal.
int32_t constraint_rank(const std::vector<std::vector<double>>& rows, double tol) {
    // The rank is the number of pivots of the Gram matrix that can be swept. With rows (1,-1,0),
    // (1,0,-1) and (0,1,-1) the diagonal is 2, 2, 2; the pivots are 2, 1.5 and 0, so the rank is 2
    // and the redundant third row adds no degree of freedom.
    const int n = int(rows.size());
    if (n == 0) return 0;
    std::vector<double> gram(static_cast<size_t>(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double d = 0;
            for (size_t k = 0; k < rows[size_t(i)].size(); ++k) d += rows[size_t(i)][k] * rows[size_t(j)][k];
            gram[size_t(numeric::packed_index(i, j))] = d;
        }
    std::vector<char> mask(static_cast<size_t>(n), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<size_t>(n)), diagonal(static_cast<size_t>(n));
    // The diagonal is saved before the first sweep, since sweeping overwrites gram and the limits
    // below must refer to the original sizes.
    for (int k = 0; k < n; ++k) diagonal[size_t(k)] = gram[size_t(numeric::packed_index(k, k))];
    int32_t rank = 0;
    for (int k = 0; k < n; ++k) {
        const double d = diagonal[size_t(k)];
        // The limit is never taken relative to less than 1, so a row with a tiny diagonal meets
        // the tolerance itself. A tolerance that is not positive falls back to the default.
        const double limit = (tol > 0 ? tol : kDefaultTolerance) * std::max(1.0, std::fabs(d));
        if (numeric::sweep_kernel(gram.data(), k, n, mask.data(), work.data(), limit) == numeric::kSweepDone) ++rank;
    }
    return rank;
}

// Fills parms_, profiled_ and phi_, which build and covtest_check_values read, so it has to run
// before them.
void Covtests::describe() {
    const RandomEffectsSetup* re = ctx_->data->random;
    const int32_t n = re->descriptor_count;
    parms_.assign(size_t(n), Parm{});
    for (int32_t k = 0; k < n; ++k) {
        const CovParmDescriptor& d = re->descriptors[k];
        Parm& p = parms_[size_t(k)];
        // A descriptor without a record, belonging to no statement, counts as neither G-side nor
        // of any covariance type; the kinds that select by g_side treat it like an R-side
        // parameter.
        p.g_side = !d.r_side && d.record != nullptr;
        p.variance = d.variance != 0;
        p.scale = d.profiled != 0;
        p.type = d.record != nullptr ? d.record->type : 0;
        p.position = d.slice_index;
        p.scale_type = d.scale_type;
        p.group = d.group;
        p.record = d.record;
        if (d.label != nullptr) {
            // The label field may lack a terminator, hence the limit of 16 characters. Trailing
            // blanks are dropped.
            p.label.assign(d.label, strnlen(d.label, 16));
            while (!p.label.empty() && p.label.back() == ' ') p.label.pop_back();
        }
    }
    profiled_ = ctx_->scale_handling == 2;
    // phi_ stays 1 unless the scale is profiled and positive, so dividing by it is harmless in the
    // other cases.
    phi_ = profiled_ && ctx_->profiled_scale > 0 ? ctx_->profiled_scale : 1.0;
}

// Turns one statement into tests. A test holds parameters in one of two ways: fixed with values,
// or rows of linear constraints, where start may give starting values. Missing entries in values
// and start mean that nothing is set. Values here are on the data's scale; covtest_check_values
// converts them to the scale of the optimizer. A false return means there is no test to run.
bool Covtests::build(const abi::StatementNode* n, int32_t kind, std::vector<Test>* tests) {
    const size_t q = parms_.size();
    tests->clear();
    Test blank;
    blank.values.assign(q, missing());
    blank.fixed.assign(q, 0);
    blank.at_bound.assign(q, 0);
    blank.start.assign(q, missing());
    tests->push_back(blank);
    Test* t = &tests->back();
    auto fix = [&](size_t k, double v) {
        t->fixed[k] = 1;
        t->values[k] = v;
    };
    switch (kind) {
        case kKindIndep:
            // Only the R-side variances and the scale stay free; G-side variances are fixed at 0
            // together with every covariance and correlation.
            for (size_t k = 0; k < q; ++k)
                if (!(parms_[k].variance && !parms_[k].g_side) && !parms_[k].scale) fix(k, 0.0);
            return true;
        case kKindDiagG:
            for (size_t k = 0; k < q; ++k)
                if (diagg_fixes(parms_[k])) fix(k, 0.0);
            return true;
        case kKindZeroG:
            for (size_t k = 0; k < q; ++k)
                if (parms_[k].g_side) fix(k, 0.0);
            return true;
        case kKindCIndep:
            // Unlike INDEP, this leaves the whole G side free and fixes only the R-side parameters
            // that are neither a variance nor the scale.
            for (size_t k = 0; k < q; ++k)
                if (!parms_[k].g_side && !parms_[k].variance && !parms_[k].scale) fix(k, 0.0);
            return true;
        case kKindValues: {
            const std::vector<double> v = so::slot_list(n, kSlotValues);
            // A list shorter than the parameters leaves the rest free, values beyond the last
            // parameter are ignored, and a missing value leaves its parameter free.
            for (size_t k = 0; k < q && k < v.size(); ++k)
                if (!std::isnan(v[k])) fix(k, v[k]);
            return true;
        }
        case kKindTestData:
            // The callee empties the list and builds each test from a copy of blank, so t is not
            // used after this call.
            return read_test_data(n, blank, tests);
        case kKindHomogeneity: {
            // Sets of parameters of one RANDOM statement with one name across
            // GROUP= levels: each further member equals the first.
            if (!has_groups()) {
                if (!groups_message_done_) hostIssueMessage(kCat, kMsgNoGroups);
                groups_message_done_ = true;
                return false;
            }
            // Marks parameters already placed in a set, so that a later member does not open a
            // second set of its own.
            std::vector<uint8_t> taken(q, 0);
            for (size_t k = 0; k < q; ++k) {
                if (taken[k] || parms_[k].record == nullptr || parms_[k].scale) continue;
                std::vector<size_t> set{k};
                for (size_t j = k + 1; j < q; ++j)
                    if (!taken[j] && parms_[j].record == parms_[k].record && parms_[j].label == parms_[k].label &&
                        parms_[j].group != parms_[k].group)
                        set.push_back(j);
                if (set.size() < 2) continue;
                // The common start is the mean of the members' estimates. Estimates 2, 3 and 7 in
                // three groups start all three at 4, a point that already satisfies the
                // constraints.
                double mean = 0;
                for (size_t j : set) {
                    taken[j] = 1;
                    mean += natural_estimate(j);
                }
                mean /= double(set.size());
                for (size_t j : set) t->start[j] = mean;
                // Each row says first minus other equals 0, so a set of m members gives m - 1
                // rows; three groups give p1 - p2 and p1 - p3.
                for (size_t i = 1; i < set.size(); ++i) {
                    std::vector<double> row(q, 0.0);
                    row[set[0]] = 1;
                    row[set[i]] = -1;
                    t->rows.push_back(std::move(row));
                }
            }
            if (t->rows.empty()) tests->clear();  // nothing to compare: skipped quietly
            return !t->rows.empty();
        }
        case kKindStart: {
            // The values the fit started from, on the data's scale.
            if (ctx_->start_covparms == nullptr || ctx_->start_covparm_count <= 0) {
                hostIssueMessage(kCat, kMsgNotBuilt);
                return false;
            }
            // The scale is fixed here as well; covtest_check_values takes its value as the divisor
            // for the parameters that follow it.
            for (size_t k = 0; k < q; ++k) fix(k, start_value(k));
            return true;
        }
        case kKindGeneral: {
            // Rows of coefficients: a row with one non-zero coefficient fixes
            // its parameter at 0; when every row is of that kind the test is
            // one of fixed values, otherwise every row is a constraint.
            const std::vector<double> coefs = so::slot_list(n, kSlotGeneralCoefs);
            std::vector<double> starts = so::slot_list(n, kSlotGeneralStarts);
            // The total count closes the last row, so that row r always spans starts[r] to
            // starts[r + 1]. With six coefficients and starts 0 and 3, the rows are 0 to 2 and 3
            // to 5.
            starts.push_back(double(coefs.size()));
            bool single = true;
            for (size_t r = 0; r + 1 < starts.size(); ++r) {
                const size_t a = size_t(std::max(0.0, starts[r])), b = size_t(std::max(0.0, starts[r + 1]));
                std::vector<double> row(q, 0.0);
                int32_t nonzero = 0;
                // Coefficients past the number of parameters are dropped, and a missing one counts
                // as 0.
                for (size_t i = a; i < b && i < coefs.size() && i - a < q; ++i) {
                    row[i - a] = std::isnan(coefs[i]) ? 0.0 : coefs[i];
                    if (row[i - a] != 0.0) ++nonzero;
                }
                if (nonzero == 0) continue;
                // One row with two or more non-zero coefficients is enough to keep all rows as
                // constraints. Rows that are entirely zero were skipped above and have no say in
                // this.
                single = single && nonzero == 1;
                t->rows.push_back(std::move(row));
            }
            if (t->rows.empty()) return true;  // nothing constrained: DF 0
            // The size of the lone coefficient does not matter, since 2p = 0 and p = 0 hold the
            // same thing. The rows are then cleared so that the test is not constrained twice.
            if (single) {
                for (const std::vector<double>& row : t->rows)
                    for (size_t k = 0; k < q; ++k)
                        if (row[k] != 0.0) fix(k, 0.0);
                t->rows.clear();
            }
            return true;
        }
        default:
            hostIssueMessage(kCat, kMsgNotBuilt);
            return false;
    }
}

// TESTDATA=: a numeric variable Estimate (one test, its rows the values of
// parameters 1, 2, ...) or variables CovP1 ... CovPq (one test per
// observation; an absent variable leaves its parameter free). A missing
// value leaves the parameter free.
bool Covtests::read_test_data(const abi::StatementNode* n, const Test& blank, std::vector<Test>* tests) {
    tests->clear();
    const abi::OptionSlot* slot = so::slot_of(n, kSlotTestData);
    auto* ds = slot != nullptr ? static_cast<HostDataSet*>(slot->value.handle) : nullptr;
    if (ds == nullptr || hostBindVariable(ctx_->input, ds) != 0) {
        hostIssueMessage(kCat, kMsgDataSetClose, "TESTDATA=");
        return false;
    }
    const size_t q = parms_.size();
    // Returns 0 for a variable that is not found, and the code below uses 0 as the mark of an
    // absent one.
    auto find = [&](const std::string& name) {
        int32_t number = 0;
        return hostFindVariable(ds, name.c_str(), int32_t(name.size()), &number, 0) == 0 ? number : 0;
    };
    auto numeric_variable = [&](int32_t number) {
        HostVarDescriptor* d = nullptr;
        return hostGetVariableDescriptor(ds, number, &d) != 0 || d == nullptr || d->type == kHostVarNumeric;
    };
    std::vector<int32_t> vars;  // variable numbers; 0 absent
    // Estimate decides the layout: when it exists, the CovP variables are not looked up at all.
    const int32_t estimate = find("Estimate");
    if (estimate != 0) {
        if (!numeric_variable(estimate)) {
            hostIssueMessage(kCat, kMsgNotNumeric, "Estimate");
            raise_status(ctx_, 4);
            return false;
        }
        vars.push_back(estimate);
    } else {
        for (size_t k = 0; k < q; ++k) {
            const int32_t v = find("CovP" + std::to_string(k + 1));
            if (v != 0 && !numeric_variable(v)) {
                hostIssueMessage(kCat, kMsgNotNumeric, ("CovP" + std::to_string(k + 1)).c_str());
                raise_status(ctx_, 4);
                return false;
            }
            vars.push_back(v);
        }
    }
    // Only the variables found get a field in the record, one eight-byte cell after another, so a
    // cell's index is its rank among the found variables and not the parameter number.
    std::vector<int32_t> present;
    for (int32_t v : vars)
        if (v != 0) present.push_back(v);
    if (present.empty()) return false;
    hostExt212Slot72(ds);
    void* record = nullptr;
    hostRecordOpen(ds, int32_t(present.size()), &record);
    for (size_t k = 0; k < present.size(); ++k)
        hostRecordGetValue(record, present[k], int32_t(8 * k), nullptr, 8, kHostFieldStored, 0, 0);
    hostRecordClose(record);
    // A non-zero result ends the build before any observation is read; on zero, the record and ds
    // stay in use below.
    if (hostDataSetClose(nullptr, ds) != 0) {
        hostIssueMessage(kCat, kMsgDataSetClose, "TESTDATA=");
        return false;
    }
    hostDataSetRewind(ds, kHostRewindGroup);
    std::vector<double> cells(present.size() + 1, 0.0);
    if (estimate != 0) {
        Test t = blank;
        size_t k = 0;
        // The observation number is the parameter number, and a missing value still moves on to
        // the next parameter. Estimates 2, missing, 0.5 fix parameters 1 and 3 and leave 2 free,
        // as well as any past the last observation.
        while (next_data_set_observation(ds) && k < q) {
            hostRecordLoad(record, cells.data());
            if (!std::isnan(cells[0])) {
                t.fixed[k] = 1;
                t.values[k] = cells[0];
            }
            ++k;
        }
        tests->push_back(std::move(t));
        return true;
    }
    while (next_data_set_observation(ds)) {
        hostRecordLoad(record, cells.data());
        Test t = blank;
        // k walks the parameters while at moves only past variables that exist. With CovP1 and
        // CovP3 alone, cell 0 goes to parameter 1 and cell 1 to parameter 3.
        for (size_t k = 0, at = 0; k < q; ++k) {
            if (vars[k] == 0) continue;
            const double v = cells[at++];
            if (std::isnan(v)) continue;
            t.fixed[k] = 1;
            t.values[k] = v;
        }
        tests->push_back(std::move(t));
    }
    return !tests->empty();
}

// Checks the held values and fills ratio with the covariance parameters as the optimizer sees
// them: the fit's estimates, overwritten by the test's starts and then by its fixed values. The
// loop goes on after a refusal, so that one call reports the problems of several parameters.
bool Covtests::covtest_check_values(const abi::StatementNode* n, int32_t kind, Test* t, std::vector<double>* ratio) {
    (void)n;
    const OptimState* os = ctx_->optim;
    // The bound arrays list the optimized fixed effects first, so covariance parameter k has its
    // bounds at lead + k.
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    const int32_t c = ctx_->covparm_count;
    ratio->assign(size_t(c), 0.0);
    for (int32_t k = 0; k < c; ++k) (*ratio)[size_t(k)] = ctx_->covparms[k];
    // START holds the parameters that follow a profiled scale at their
    // ratios to the scale the fit started from; the scale stays profiled.
    double divisor = phi_;
    if (kind == kKindStart && profiled_) {
        divisor = 1.0;
        // Under START, a scale that started at 4 turns a starting variance of 8 into the ratio 2,
        // whatever the scale was estimated at.
        for (size_t k = 0; k < parms_.size(); ++k)
            if (parms_[k].scale && t->values[k] > 0) divisor = t->values[k];
    }
    // Parameters under linear constraints start where the test says.
    for (int32_t k = 0; k < c; ++k) {
        const double v = t->start[size_t(k)];
        if (t->fixed[size_t(k)] || std::isnan(v)) continue;
        // Under a profiled scale, type 1 parameters are divided by the scale and type 2 by its
        // square root. With phi_ at 4, a type 1 value of 8 becomes 2 and a type 2 value of 6
        // becomes 3.
        const int32_t st = parms_[size_t(k)].scale_type;
        (*ratio)[size_t(k)] = profiled_ && st == 1 ? v / phi_ : profiled_ && st == 2 ? v / std::sqrt(phi_) : v;
    }
    bool ok = true;
    for (size_t k = 0; k < parms_.size(); ++k) {
        if (!t->fixed[k]) continue;
        const Parm& p = parms_[k];
        if (p.scale) {
            // The scale's starting value has already served as the divisor, and the scale itself
            // is not held, so it is passed over without a message.
            if (kind == kKindStart) continue;
            if (!scale_message_done_) hostIssueMessage(kCat, kMsgScaleFixed);
            scale_message_done_ = true;
            ok = false;
            continue;
        }
        // Zero is allowed because 0 divided by any scale is still 0, while a non-zero value would
        // correspond to a different ratio each time the profiled scale moved.
        if (profiled_ && p.scale_type != 0 && t->values[k] != 0.0 && kind != kKindStart && kind != kKindGeneral) {
            hostIssueMessage(kCat, kMsgScaleTypeValue);
            ok = false;
            continue;
        }
        if (ctx_->deriv_mask != nullptr && int32_t(k) < c && ctx_->deriv_mask[k] == '0') {
            hostIssueMessage(kCat, kMsgHeld);
            ok = false;
            continue;
        }
        // Parameters from c on have no cell in ratio and no bound to check.
        if (int32_t(k) >= c) continue;
        double v = t->values[k];
        if (profiled_ && p.scale_type == 1) v /= divisor;
        else if (profiled_ && p.scale_type == 2) v /= std::sqrt(divisor);
        // An absent bound becomes infinite, which the isfinite tests below skip. The comparison
        // comes after the division because the bounds belong to the optimizer's scale.
        const double lo = os->lower != nullptr ? os->lower[lead + k] : -HUGE_VAL;
        const double hi = os->upper != nullptr ? os->upper[lead + k] : HUGE_VAL;
        // A value within tol_ of the bound, on either side, is moved exactly onto it and marked.
        // With a lower bound of 0, a held variance of 0 is thus at its bound and not an error.
        if (std::isfinite(lo) && std::fabs(v - lo) <= tol_) {
            v = lo;
            t->at_bound[k] = 1;
        } else if (std::isfinite(lo) && v < lo) {
            hostIssueMessage(kCat, kMsgBelowLower, int32_t(k) + 1);
            ok = false;
        }
        if (std::isfinite(hi) && std::fabs(v - hi) <= tol_) {
            v = hi;
            t->at_bound[k] = 1;
        } else if (std::isfinite(hi) && v > hi) {
            hostIssueMessage(kCat, kMsgAboveUpper, int32_t(k) + 1);
            ok = false;
        }
        (*ratio)[k] = v;
    }
    return ok;
}

}  // namespace covtest_detail

}  // namespace ovr::peltrax
