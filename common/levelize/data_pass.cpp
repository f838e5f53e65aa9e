/*
 * Runs the further sweeps over the observations that constructed effects need once the CLASS
 * levels are known, then sizes each construct and fills its tables. The sweeps come first because
 * the loop over the constructs uses their results: sorted values for spline knots, moments for
 * polynomials and subject lists for lags. Each lag construct then reads the input once more to
 * fill its table of subjects by periods. The constructs are handled in model order, since some
 * members take data from one before them. The first failure ends the pass with its return code.
 */
#include "common/levelize/data_pass.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "common/host/abi/service_stubs.h"
#include "common/host/abi/tree_objects.h"
#include "common/host/float_utils.h"
#include "common/host/host_sort.h"
#include "common/host/record_stream.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_tables.h"
#include "common/levelize/levelize_messages.h"

namespace ovr::levelize {

namespace {

// Splines with this knot method are the ones whose variables sweep 1 writes out and sorts.
constexpr int32_t kMethodPercentiles = 5;

// The result is empty when the entry has no input variable behind it.
std::string continuous_name(const ModelDesc* m, int32_t j) {
    const HostVarDescriptor* v = m->cont_vars[size_t(j)].var;
    return v ? std::string(v->name, size_t(v->name_length)) : std::string();
}

// Records written to or read from a utility file at a time.
constexpr size_t kBlockRecords = 4096;

// Reports the host's result of a failed utility-file request and ends the step.
void end_step_after(int32_t status) {
    hostReportReturnCode(0, status);
    hostExitStep(kStatusDataPass, 0);
}

// A utility-file request failed: close the files made so far, report the host's
// result and end the step.
int32_t utility_failure(SortedValueFiles* files, int32_t status) {
    files->close();
    end_step_after(status);
    // The caller gets the same code as for an input without usable observations; the host's own
    // result has been reported by then.
    return kPassNoObservations;
}

// Sweep 1: the sorted values of the variables that need percentile knots.
int32_t sort_percentile_values(LevelContext* ctx, SortedValueFiles* files) {
    ModelDesc* m = ctx->model;
    // The ordinal is -1 for a variable that needs no sorting. Others are first marked 0 and then
    // numbered in variable order, so a variable used by several splines is sorted once. If
    // variables 1 and 3 of four are needed, the ordinals become (-1, 0, -1, 1) and the list of
    // variables (1, 3).
    files->ordinal.assign(m->cont_vars.size(), -1);
    for (const ConstructedVar& cv : m->constructs)
        if (cv.kind == kKindSpline && cv.in_use && cv.spline.knot_method == kMethodPercentiles &&
            !cv.cont_vars.empty())
            for (int32_t j : cv.cont_vars) files->ordinal[size_t(j)] = 0;
    for (size_t j = 0; j < files->ordinal.size(); ++j)
        if (files->ordinal[j] == 0) {
            files->ordinal[j] = int32_t(files->variables.size());
            files->variables.push_back(int32_t(j));
        }
    // Without such splines the input is not read here, so an input with no usable observations is
    // not reported by this sweep.
    if (files->variables.empty()) return kPassOk;
    size_t nv = files->variables.size();
    files->withFreq = ctx->freqVar != nullptr;
    files->cursors.assign(nv, {});
    for (size_t k = 0; k < nv; ++k) {
        // Each file is listed as soon as it is open, so that a later failure closes those already
        // made.
        for (std::vector<HostUtilFile*>* list : {&files->unsorted, &files->sorted}) {
            HostUtilFile* file = open_utility_stream();
            if (!file) return utility_failure(files, -1);
            list->push_back(file);
        }
    }
    // A record is the value alone, or the value followed by its frequency.
    const size_t width = files->withFreq ? 2 : 1;
    std::vector<std::vector<double>> pending(nv);
    for (std::vector<double>& p : pending) p.reserve(kBlockRecords * width);
    auto flush = [&](size_t k) {
        int64_t bytes = int64_t(pending[k].size() * sizeof(double));
        // An empty buffer makes no request and counts as success, which lets the final flush run
        // for every variable. A negative result is a failure and is left in status for the caller
        // to report.
        int32_t rc = bytes ? hostUtilWrite(files->unsorted[k], pending[k].data(), bytes) : 0;
        pending[k].clear();
        files->status = rc;
        return rc >= 0;
    };
    std::vector<double> responses(size_t(std::max(ctx->responseCount, 1)));
    double weight = 1, freq = 1;
    ctx->rewind(ctx);
    while (ctx->nextObservation(ctx)) {
        int32_t flags =
            classify_observation(ctx, responses.data(), ctx->weights ? &weight : nullptr,
                                 ctx->freqVar ? &freq : nullptr);
        if (flags != 0) continue;
        // The test for a missing value is needed besides the comparison, because a NaN is not <= 0
        // and would pass.
        if (ctx->weights && (is_missing(weight) || weight <= 0)) continue;
        double f = 1;
        if (ctx->freqVar) {
            // Frequencies are cut to whole numbers: 2.9 counts as 2, and 0.7 becomes 0 and drops
            // the observation.
            if (is_missing(freq) || std::floor(freq) <= 0) continue;
            f = std::floor(freq);
            files->frequencyTotal += f;
        }
        // This counts records, not frequencies. Every file gets one record per counted
        // observation, so the one number serves as record count for all the sorts and for
        // value_at.
        files->observations += 1;
        for (size_t k = 0; k < nv; ++k) {
            pending[k].push_back(ctx->values[size_t(files->variables[k])]);
            if (files->withFreq) pending[k].push_back(f);
            if (pending[k].size() == kBlockRecords * width && !flush(k))
                return utility_failure(files, files->status);
        }
    }
    for (size_t k = 0; k < nv; ++k)
        if (!flush(k)) return utility_failure(files, files->status);
    if (files->observations == 0) return kPassNoObservations;
    for (size_t k = 0; k < nv; ++k) {
        SortJob job{};
        // The host's own routines run the set-up and the record exits.
        job.setup = reinterpret_cast<void*>(&hostSortCallback5);
        job.second = reinterpret_cast<void*>(&hostSortCallback6);
        job.routines[0] = reinterpret_cast<void*>(&hostSortCallback7);
        job.routines[1] = reinterpret_cast<void*>(&hostSortCallback8);
        job.routines[2] = reinterpret_cast<void*>(&hostSortCallback9);
        job.input = files->unsorted[k];
        job.output = files->sorted[k];
        // Records are 8 or 16 bytes long. The key is the value at offset 0, and a frequency behind
        // it moves along with its value.
        job.record_length = int32_t(8 * width);
        job.key_offset = 0;
        job.key_type = kSortKeyDouble;
        job.key_order = kSortAscending;
        job.record_count = int64_t(files->observations);
        // The input file has just been written to its end and must be read from its start.
        hostUtilRewind(job.input, 0);
        hostUtilRewind(job.output, 0);
        files->status = run_host_sort(&job);
        if (files->status < 0) return utility_failure(files, files->status);
    }
    return kPassOk;
}

// Sweep 2: sums and sums of squares of deviations from the centres.
void polynomial_statistics(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    std::vector<double> responses(size_t(std::max(ctx->responseCount, 1)));
    double weight = 1, freq = 1;
    double total = 0, count = 0, weighted = 0;
    ctx->rewind(ctx);
    while (ctx->nextObservation(ctx)) {
        int32_t flags =
            classify_observation(ctx, responses.data(), ctx->weights ? &weight : nullptr,
                                 ctx->freqVar ? &freq : nullptr);
        if (flags != 0 || (ctx->weights && weight <= 0)) continue;
        // Below 1 the whole part of the frequency is 0 or negative, yet the observation would
        // still raise count.
        if (ctx->freqVar && freq < 1) continue;
        double f = ctx->freqVar ? std::floor(freq) : 1;
        double w = ctx->weights ? weight : 1;
        total += f;
        count += 1;
        weighted += f * w;
        for (PolynomialStats* s : {m->standardize_moments, m->standardize_wmoments}) {
            if (!s) continue;
            // Both sets of moments take the same deviations; one scales them by the frequency, the
            // other by frequency times weight.
            double scale = s == m->standardize_wmoments ? f * w : f;
            for (size_t k = 0; k < s->variables.size(); ++k) {
                int32_t j = s->variables[k];
                // Deviations from a centre near the data keep the squares small, which loses fewer
                // digits than squaring the raw values. standardize_polynomial adds the centre back
                // to the mean.
                double d = ctx->values[size_t(j)] - m->cont_vars[size_t(j)].centre;
                s->sums[k] += scale * d;
                s->squares[k] += scale * d * d;
            }
        }
    }
    if (m->standardize_moments) {
        m->standardize_moments->frequency_total = total;
        m->standardize_moments->observation_count = count;
        // For the unweighted moments the frequency total stands in as weight total, so later code
        // divides by the same field for both sets.
        m->standardize_moments->weight_total = total;
    }
    if (m->standardize_wmoments) {
        m->standardize_wmoments->frequency_total = total;
        m->standardize_wmoments->observation_count = count;
        m->standardize_wmoments->weight_total = weighted;
    }
}

void clear_table(LagTable* t) {
    t->subject_count = 0;
    t->entries.clear();
    t->subject_keys.clear();
    t->has_tree = false;
}

// An override table wins over the others. Otherwise a role table takes the observations whose
// split value is 0 and the default table the rest; without a split variable the value counts as 0.
// A missing split value sets skip and returns null, so callers must test skip before using the
// pointer.
LagTable* subject_table(LagOpts& r, const std::vector<double>& values, bool* skip) {
    *skip = false;
    if (r.override_table) return r.override_table;
    if (r.role_table) {
        double s = r.design_role_var >= 0 ? values[size_t(r.design_role_var)] : 0.0;
        if (is_missing(s)) {
            *skip = true;
            return nullptr;
        }
        return s == 0 ? r.role_table.get() : &r.default_table;
    }
    return &r.default_table;
}

// Sweep 3: the subject combinations of every LAG record, numbered in key order.
void lag_subject_trees(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    // All tables are cleared before any observation is read, because records may share a table and
    // a later clearing would lose keys already gathered.
    for (LagOpts* r : m->lag_records) {
        if (r->override_table)
            clear_table(r->override_table);
        else {
            clear_table(&r->default_table);
            if (r->role_table) clear_table(r->role_table.get());
        }
        // The split value is tested for exactly 0: keep every split variable raw.
        if (r->role_table && r->design_role_var >= 0) {
            m->cont_vars[size_t(r->design_role_var)].centre = 0;
            m->cont_vars[size_t(r->design_role_var)].half_range = 1;
        }
    }
    // Keys are gathered by table, not by record, so records that share a table pool their
    // subjects.
    std::map<LagTable*, std::vector<std::vector<int32_t>>> keys;
    ctx->rewind(ctx);
    while (ctx->nextObservation(ctx)) {
        // No responses, weight or frequency are asked for: an observation defines a subject even
        // if an analysis would leave it out.
        classify_observation(ctx, nullptr, nullptr, nullptr);
        for (LagOpts* r : m->lag_records) {
            bool skip;
            LagTable* t = subject_table(*r, ctx->values, &skip);
            if (skip) continue;
            std::vector<int32_t> key;
            for (int32_t j : r->within_vars) {
                key.push_back(ctx->classIndex[size_t(j)]);
                // A subject needs a valid level for each of its variables. With no such variables
                // the key is empty and all observations form one subject.
                if (key.back() < 0) skip = true;
            }
            if (!skip) keys[t].push_back(std::move(key));
        }
    }
    for (auto& [t, list] : keys) {
        // The place of a key in the sorted list without duplicates is its subject number: (1, 0),
        // (0, 2), (1, 0) give (0, 2) number 0 and (1, 0) number 1. A table that received no key is
        // not visited and keeps a count of 0 and no tree.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        t->subject_keys = std::move(list);
        t->subject_count = int32_t(t->subject_keys.size());
        t->has_tree = true;
    }
}

// Builds one set of columns from the levels of several CLASS variables, where equal texts share a
// column. Levels a, c and b, c give the labels a, b, c; member_work then maps the first variable's
// levels to (0, 2) and the second's to (1, 2).
void multimember_union(ModelDesc* m, ConstructedVar* cv) {
    std::map<std::string, int32_t> texts;
    size_t f = 0;
    for (int32_t j : cv->class_vars) f = std::max(f, size_t(m->class_vars[size_t(j)].level_width));
    // Texts are padded with blanks to the widest variable, so that the same text from variables of
    // different widths is one key.
    auto padded = [f](const std::string& s) {
        std::string p = s.substr(0, std::min(s.size(), f));
        p.resize(f, ' ');
        return p;
    };
    for (int32_t j : cv->class_vars)
        for (const std::string& level : m->class_vars[size_t(j)].level_texts_padded)
            texts.emplace(padded(level), 0);
    cv->labels.clear();
    cv->label_width_max = 0;
    int32_t k = 0;
    // The map yields its texts in byte order, which fixes the column numbers. Labels lose the
    // padding, while the lookups below still use the padded text.
    for (auto& [text, ordinal] : texts) {
        ordinal = k++;
        std::string label = text.substr(0, trimmed(text.data(), uint32_t(text.size())));
        cv->label_width_max = std::max(cv->label_width_max, int32_t(label.size()));
        cv->labels.push_back(std::move(label));
    }
    cv->has_labels = true;
    cv->member_work.assign(cv->class_vars.size(), {});
    for (size_t k2 = 0; k2 < cv->class_vars.size(); ++k2)
        for (const std::string& level :
             m->class_vars[size_t(cv->class_vars[k2])].level_texts_padded)
            cv->member_work[k2].push_back(texts[padded(level)]);
    cv->column_count = int32_t(texts.size());
    cv->value_count = cv->column_count;
    cv->values.assign(size_t(cv->value_count), 0.0);
}

int32_t standardize_polynomial(ModelDesc* m, ConstructedVar* cv) {
    PolyOpts* o = &cv->poly;
    size_t nv = cv->cont_vars.size();
    // Centre 0 and scale 1 leave a value unchanged; they stay in place for each variable and each
    // part that is not standardized.
    o->centres.assign(nv, 0.0);
    o->scales.assign(nv, 1.0);
    if (o->standardize_method == 3) {
        for (size_t k = 0; k < nv; ++k) {
            const ModelVarEntry& e = m->cont_vars[size_t(cv->cont_vars[k])];
            o->centres[k] = e.centre;
            // A variable with a single value has a half range of 0, which cannot be a divisor.
            o->scales[k] = e.half_range == 0 ? 1 : e.half_range;
        }
        return kPassOk;
    }
    if (o->standardize_method != 1 && o->standardize_method != 2) return kPassOk;
    PolynomialStats* t =
        o->standardize_method == 1 ? m->standardize_moments : m->standardize_wmoments;
    if (!t) return kPassOk;
    for (size_t k = 0; k < nv; ++k) {
        int32_t j = cv->cont_vars[k];
        auto at = std::find(t->variables.begin(), t->variables.end(), j);
        if (at == t->variables.end()) continue;
        size_t s = size_t(at - t->variables.begin());
        // Bit 1 of standardize asks for the centre and bit 2 for the scale, so either can be set
        // alone.
        if ((o->standardize & 1)) {
            if (t->weight_total == 0) {
                issue_message_name(kCatConstructed, kMsgNoCentre, cv->name);
                return kPassPolynomialError;
            }
            o->centres[k] = t->sums[s] / t->weight_total + m->cont_vars[size_t(j)].centre;
        }
        if ((o->standardize & 2)) {
            // The variance divides by the frequency total less 1, so a total below 2 gives no
            // scale.
            if (t->frequency_total < 2) {
                issue_message_name(kCatConstructed, kMsgNoScale, cv->name);
                return kPassPolynomialError;
            }
            // Subtracting the squared sum over the weight total removes the effect of the centre
            // used in the sweep. Values 1, 3, 5 around centre 2 have sum 3 and squares 11: the
            // mean is 3 / 3 + 2 = 3, ss is 11 - 3 = 8 and the scale is sqrt(8 / 2) = 2.
            double ss = t->squares[s] - t->sums[s] * t->sums[s] / t->weight_total;
            o->scales[k] = std::sqrt(ss / (t->frequency_total - 1));
            if (o->scales[k] == 0) o->scales[k] = 1;
        }
    }
    return kPassOk;
}

int32_t lag_tables(LevelContext* ctx, ConstructedVar* cv) {
    ModelDesc* m = ctx->model;
    LagOpts& r = cv->lag;
    bool dropLevel = (m->model_flags & kModelDropLevel) != 0;
    cv->column_count = m->class_vars[size_t(r.lag_var)].level_count - (dropLevel ? 1 : 0);
    cv->value_count = cv->column_count;
    cv->values.assign(size_t(std::max(cv->value_count, 0)), 0.0);
    r.period_levels = m->class_vars[size_t(r.period_var)].level_count;
    // In this mode the sizes above are all that is set, and the observations are not swept.
    if (m->model_flags & kModelReadByRequest) return kPassOk;
    LagTable* main = r.override_table ? r.override_table : &r.default_table;
    LagTable* alt = r.override_table ? nullptr : r.role_table.get();
    std::string splitName =
        r.design_role_var >= 0 ? continuous_name(m, r.design_role_var) : std::string();
    // Rows whose DESIGNROLE= value is 0 must lack a response; without the
    // responses the pass cannot tell them apart.
    if (alt && ctx->responseCount <= 0) {
        issue_message_names(kCatConstructed, kMsgLagRoleNoResponse, cv->effect_name, splitName);
        return kPassLagError;
    }
    int32_t c = main->subject_count;
    if (c <= 0) {
        if (r.override_table) {
            issue_message_name(kCatConstructed, kMsgLagNoSubjects, cv->effect_name);
            return kPassLagError;
        }
        // With one subject variable and no split, the variable's levels can serve as the subjects.
        // The table then has no tree, and the sweep below takes the level index itself as subject
        // number.
        if (r.within_vars.size() == 1 && !alt) {
            c = m->class_vars[size_t(r.within_vars[0])].level_count;
            main->subject_count = c;
        } else if (alt) {
            issue_message_names(kCatConstructed, kMsgLagNoSubjectsSplit, cv->effect_name,
                                splitName);
            return kPassLagError;
        } else {
            issue_message_name(kCatConstructed, kMsgLagNoSubjects, cv->effect_name);
            return kPassLagError;
        }
    }
    r.lag_value = -1;
    // One slot per subject and period, where 0 means that no observation has filled it.
    lag_entries(r, *main).assign(size_t(c) * size_t(r.period_levels), 0);
    if (alt) alt->entries.assign(size_t(alt->subject_count) * size_t(r.period_levels), 0);
    std::vector<double> responses(size_t(std::max(ctx->responseCount, 1)));
    ctx->rewind(ctx);
    while (ctx->nextObservation(ctx)) {
        classify_observation(ctx, responses.data(), nullptr, nullptr);
        int32_t p = ctx->classIndex[size_t(r.period_var)];
        if (p < 0) continue;
        LagTable* t = main;
        bool splitZero = false;
        if (alt) {
            double s = r.design_role_var >= 0 ? ctx->values[size_t(r.design_role_var)] : 0.0;
            if (is_missing(s)) continue;
            if (s == 0) {
                t = alt;
                splitZero = true;
                // A row with split value 0 must have at least one missing response; a complete one
                // is an error and ends the pass.
                if (!has_nan(responses.data(), ctx->responseCount)) {
                    issue_message_names(kCatConstructed, kMsgLagSplitZero, cv->effect_name,
                                        splitName);
                    return kPassLagError;
                }
            }
        }
        int32_t s = -1;
        if (t->has_tree) {
            std::vector<int32_t> key;
            bool negative = false;
            for (int32_t j : r.within_vars) {
                key.push_back(ctx->classIndex[size_t(j)]);
                negative |= key.back() < 0;
            }
            // The key is built in the same variable order as in lag_subject_trees, or the lookup
            // would find other subjects.
            if (negative) continue;
            s = find_lag_subject(*t, key.data(), int32_t(key.size()));
        } else if (!r.within_vars.empty()) {
            s = ctx->classIndex[size_t(r.within_vars[0])];
        }
        if (s < 0 || s >= t->subject_count) continue;
        std::vector<int32_t>& entries = lag_entries(r, *t);
        // Periods of one subject lie side by side: with 4 periods, subject 2 at period 1 has slot
        // 2 * 4 + 1 = 9.
        int32_t& slot = entries[size_t(s) * size_t(r.period_levels) + size_t(p)];
        // A filled slot means a second observation for the same subject and period, which leaves
        // the lagged value undefined.
        if (slot != 0) {
            if (alt)
                issue_message_names(kCatConstructed,
                                    splitZero ? kMsgLagRepeatSplitZero : kMsgLagRepeatSplit,
                                    cv->effect_name, splitName);
            else
                issue_message_name(kCatConstructed, kMsgLagRepeat, cv->effect_name);
            return kPassLagError;
        }
        // The level index is stored plus 1 to keep 0 for an empty slot. An index of -1 therefore
        // stores 0, and a later observation can still fill the slot.
        slot = ctx->classIndex[size_t(r.lag_var)] + 1;
    }
    m->lag_state_flag = 1;
    return kPassOk;
}

}  // namespace

int32_t levelization_data_pass(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    SortedValueFiles files;
    int32_t rc = sort_percentile_values(ctx, &files);
    if (rc != kPassOk) return rc;
    if (m->standardize_moments || m->standardize_wmoments) polynomial_statistics(ctx);
    if (!m->lag_records.empty()) lag_subject_trees(ctx);
    bool dropLevel = (m->model_flags & kModelDropLevel) != 0;
    // The spline whose buffer the split members that follow it read.
    int32_t splitSource = -1, splitElement = 0;
    // The order matters: a split column reads the spline before it, and a polynomial member copies
    // from its first member, which must have been handled already.
    for (size_t i = 0; i < m->constructs.size(); ++i) {
        ConstructedVar& cv = m->constructs[i];
        switch (cv.kind) {
            case kKindMultimember:
                multimember_union(m, &cv);
                break;
            case kKindCollection: {
                int32_t n = int32_t(cv.cont_vars.size());
                // A continuous variable takes one column, a CLASS variable one per level, less one
                // if a level is dropped. Two continuous variables and one with 3 levels give 5
                // columns, or 4 with dropping.
                for (int32_t j : cv.class_vars)
                    n += m->class_vars[size_t(j)].level_count - (dropLevel ? 1 : 0);
                cv.column_count = n;
                cv.value_count = n;
                cv.values.assign(size_t(n), 0.0);
                break;
            }
            case kKindSpline:
                // A later column of a split variable and scale has no knots of
                // its own: it reads the next element of the buffer of the
                // spline before it.
                if (cv.not_first_member && splitSource >= 0) {
                    cv.column_count = 1;
                    cv.value_count = 0;
                    cv.values.assign(1, 0.0);
                    cv.split_source = splitSource;
                    // The spline that owns the buffer reads element 0, so its followers get 1, 2
                    // and so on.
                    cv.split_element = ++splitElement;
                    break;
                }
                if (place_spline_knots(&cv, m, files) != 0) return kPassNoObservations;
                // The buffer size must be taken before a split spline is cut to one column: with 6
                // columns from the knots, value_count stays 6 while column_count becomes 1, and
                // the followers read the other elements.
                cv.value_count = cv.column_count;
                cv.values.assign(size_t(cv.value_count), 0.0);
                if (cv.spline.split) cv.column_count = 1;
                cv.split_source = -1;
                splitSource = int32_t(i);
                splitElement = 0;
                break;
            case kKindPolynomial:
                // The monomials of a separate polynomial share the centres and
                // scales its first member finds.
                if (cv.not_first_member) {
                    const PolyOpts& first = m->constructs[size_t(cv.member_base)].poly;
                    cv.poly.centres = first.centres;
                    cv.poly.scales = first.scales;
                    break;
                }
                rc = standardize_polynomial(m, &cv);
                if (rc != kPassOk) return rc;
                break;
            case kKindLag:
                rc = lag_tables(ctx, &cv);
                if (rc != kPassOk) return rc;
                break;
            default:
                break;
        }
    }
    return kPassOk;
}

// Deletes the files as it closes them. The lists are emptied, so a second call finds nothing to
// close.
void SortedValueFiles::close() {
    for (std::vector<HostUtilFile*>* list : {&unsorted, &sorted}) {
        for (HostUtilFile* file : *list)
            if (file) hostUtilClose(file, kUtilCloseDelete);
        list->clear();
    }
}

// Returns the value at position k, counted from 1, in the sorted values of the variable with
// ordinal o, where a value with frequency f fills f positions. With pairs (5, 2), (7, 3), (9, 1)
// the running totals are 2, 5, 6, so k = 2 gives 5 and k = 3 gives 7. A k past the total gives the
// last value. A failed request ends the step and returns NaN.
double SortedValueFiles::value_at(int32_t o, double k) {
    HostUtilFile* file = sorted[size_t(o)];
    const int64_t n = int64_t(observations);
    auto failed = [&]() {
        end_step_after(status);
        return std::nan("");
    };
    if (n <= 0) return 0;
    if (!withFreq) {
        // Without frequencies, position and record agree and the file can be read directly: k =
        // 3.7 is cut to record 3 at byte 16, and a k out of range takes the first or last record.
        int64_t i = std::clamp<int64_t>(int64_t(k), 1, n);
        double x = 0;
        status = hostUtilSeek(file, 8.0 * double(i - 1));
        if (status >= 0) status = hostUtilRead(file, &x, 8);
        return status < 0 ? failed() : x;
    }
    Cursor& c = cursors[size_t(o)];
    // A position before the pair last read starts the reading again.
    if (c.read > 0 && k <= c.run - c.frequency) {
        c = Cursor{};
        status = hostUtilRewind(file, 0);
        if (status < 0) return failed();
    }
    while ((c.read == 0 || c.run < k) && c.read < n) {
        // An empty or used-up block is refilled with up to 4096 pairs of 16 bytes. The count is
        // limited to the records left, so the read does not run past the end of the file.
        if (c.next * 2 >= c.block.size()) {
            int64_t count = std::min<int64_t>(int64_t(kBlockRecords), n - c.read);
            c.block.resize(size_t(2 * count));
            c.next = 0;
            status = hostUtilRead(file, c.block.data(), 16 * count);
            if (status < 0) return failed();
        }
        c.value = c.block[2 * c.next];
        c.frequency = c.block[2 * c.next + 1];
        ++c.next;
        ++c.read;
        c.run += c.frequency;
    }
    return c.value;
}

}  // namespace ovr::levelize
