#include "common/levelize/data_pass.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "common/host/float_utils.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_tables.h"
#include "common/levelize/levelize_messages.h"

namespace ovr::levelize {

namespace {

constexpr int32_t kMethodPercentiles = 5;

std::string continuous_name(const ModelDesc* m, int32_t j) {
    const HostVarDescriptor* v = m->continuousVars[size_t(j)].var;
    return v ? std::string(v->name, size_t(v->name_length)) : std::string();
}

// Sweep 1: the sorted values of the variables that need percentile knots.
int32_t sort_percentile_values(LevelContext* ctx, SortedValueFiles* files) {
    ModelDesc* m = ctx->model;
    files->ordinal.assign(m->continuousVars.size(), -1);
    for (const ConstructedVar& cv : m->constructed)
        if (cv.kind == kKindSpline && cv.inUse && cv.spline &&
            cv.spline->method == kMethodPercentiles && !cv.continuous.empty())
            for (int32_t j : cv.continuous) files->ordinal[size_t(j)] = 0;
    for (size_t j = 0; j < files->ordinal.size(); ++j)
        if (files->ordinal[j] == 0) {
            files->ordinal[j] = int32_t(files->variables.size());
            files->variables.push_back(int32_t(j));
        }
    if (files->variables.empty()) return kPassOk;
    size_t nv = files->variables.size();
    files->values.assign(nv, {});
    files->frequencies.assign(nv, {});
    files->withFreq = ctx->freqVar != nullptr;
    std::vector<double> responses(size_t(std::max(ctx->responseCount, 1)));
    double weight = 1, freq = 1;
    std::vector<std::vector<std::pair<double, double>>> pairs(nv);
    ctx->rewind(ctx);
    while (ctx->nextObservation(ctx)) {
        int32_t flags =
            classify_observation(ctx, responses.data(), ctx->weights ? &weight : nullptr,
                                 ctx->freqVar ? &freq : nullptr);
        if (flags != 0) continue;
        if (ctx->weights && (is_missing(weight) || weight <= 0)) continue;
        double f = 1;
        if (ctx->freqVar) {
            if (is_missing(freq) || std::floor(freq) <= 0) continue;
            f = std::floor(freq);
            files->frequencyTotal += f;
        }
        files->observations += 1;
        for (size_t k = 0; k < nv; ++k)
            pairs[k].emplace_back(ctx->values[size_t(files->variables[k])], f);
    }
    if (files->observations == 0) return kPassNoObservations;
    for (size_t k = 0; k < nv; ++k) {
        std::stable_sort(pairs[k].begin(), pairs[k].end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& p : pairs[k]) {
            files->values[k].push_back(p.first);
            files->frequencies[k].push_back(p.second);
        }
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
        if (ctx->freqVar && freq < 1) continue;
        double f = ctx->freqVar ? std::floor(freq) : 1;
        double w = ctx->weights ? weight : 1;
        total += f;
        count += 1;
        weighted += f * w;
        for (PolynomialStats* s : {m->unweighted, m->weighted}) {
            if (!s) continue;
            double scale = s == m->weighted ? f * w : f;
            for (size_t k = 0; k < s->variables.size(); ++k) {
                int32_t j = s->variables[k];
                double d = ctx->values[size_t(j)] - m->continuousVars[size_t(j)].centre;
                s->sums[k] += scale * d;
                s->squares[k] += scale * d * d;
            }
        }
    }
    if (m->unweighted) {
        m->unweighted->frequencyTotal = total;
        m->unweighted->observationCount = count;
        m->unweighted->weightTotal = total;
    }
    if (m->weighted) {
        m->weighted->frequencyTotal = total;
        m->weighted->observationCount = count;
        m->weighted->weightTotal = weighted;
    }
}

void clear_table(LagTable* t) {
    t->subjectCount = 0;
    t->entries.clear();
    t->subjectKeys.clear();
    t->hasTree = false;
}

LagTable* subject_table(LagRecord& r, const std::vector<double>& values, bool* skip) {
    *skip = false;
    if (r.external) return r.external;
    if (r.alternate) {
        double s = r.split >= 0 ? values[size_t(r.split)] : 0.0;
        if (is_missing(s)) {
            *skip = true;
            return nullptr;
        }
        return s == 0 ? r.alternate : &r.own;
    }
    return &r.own;
}

// Sweep 3: the subject combinations of every LAG record, numbered in key order.
void lag_subject_trees(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    for (LagRecord* r : m->lags) {
        if (r->external)
            clear_table(r->external);
        else {
            clear_table(&r->own);
            if (r->alternate) clear_table(r->alternate);
        }
        // The split value is tested for exactly 0: keep every split variable raw.
        if (r->alternate && r->split >= 0) {
            m->continuousVars[size_t(r->split)].centre = 0;
            m->continuousVars[size_t(r->split)].halfRange = 1;
        }
    }
    std::map<LagTable*, std::vector<std::vector<int32_t>>> keys;
    ctx->rewind(ctx);
    while (ctx->nextObservation(ctx)) {
        classify_observation(ctx, nullptr, nullptr, nullptr);
        for (LagRecord* r : m->lags) {
            bool skip;
            LagTable* t = subject_table(*r, ctx->values, &skip);
            if (skip) continue;
            std::vector<int32_t> key;
            for (int32_t j : r->subjects) {
                key.push_back(ctx->classIndex[size_t(j)]);
                if (key.back() < 0) skip = true;
            }
            if (!skip) keys[t].push_back(std::move(key));
        }
    }
    for (auto& [t, list] : keys) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        t->subjectKeys = std::move(list);
        t->subjectCount = int32_t(t->subjectKeys.size());
        t->hasTree = true;
    }
}

void multimember_union(ModelDesc* m, ConstructedVar* cv) {
    std::map<std::string, int32_t> texts;
    size_t f = 0;
    for (int32_t j : cv->members) f = std::max(f, size_t(m->classVars[size_t(j)].formattedLength));
    auto padded = [f](const std::string& s) {
        std::string p = s.substr(0, std::min(s.size(), f));
        p.resize(f, ' ');
        return p;
    };
    for (int32_t j : cv->members)
        for (const std::string& level : m->classVars[size_t(j)].levels)
            texts.emplace(padded(level), 0);
    cv->labels.clear();
    cv->longestLabel = 0;
    int32_t k = 0;
    for (auto& [text, ordinal] : texts) {
        ordinal = k++;
        std::string label = text.substr(0, trimmed(text.data(), uint32_t(text.size())));
        cv->longestLabel = std::max(cv->longestLabel, int32_t(label.size()));
        cv->labels.push_back(std::move(label));
    }
    cv->hasLabels = true;
    cv->memberMaps.assign(cv->members.size(), {});
    for (size_t k2 = 0; k2 < cv->members.size(); ++k2)
        for (const std::string& level : m->classVars[size_t(cv->members[k2])].levels)
            cv->memberMaps[k2].push_back(texts[padded(level)]);
    cv->columnCount = int32_t(texts.size());
    cv->valueCount = cv->columnCount;
    cv->values.assign(size_t(cv->valueCount), 0.0);
}

int32_t standardize_polynomial(ModelDesc* m, ConstructedVar* cv) {
    PolynomialOptions* o = cv->polynomial;
    if (!o) return kPassOk;
    size_t nv = cv->continuous.size();
    o->centre.assign(nv, 0.0);
    o->scale.assign(nv, 1.0);
    if (o->standardize == 3) {
        for (size_t k = 0; k < nv; ++k) {
            const ModelVarEntry& e = m->continuousVars[size_t(cv->continuous[k])];
            o->centre[k] = e.centre;
            o->scale[k] = e.halfRange == 0 ? 1 : e.halfRange;
        }
        return kPassOk;
    }
    if (o->standardize != 1 && o->standardize != 2) return kPassOk;
    PolynomialStats* t = o->standardize == 1 ? m->unweighted : m->weighted;
    if (!t) return kPassOk;
    for (size_t k = 0; k < nv; ++k) {
        int32_t j = cv->continuous[k];
        auto at = std::find(t->variables.begin(), t->variables.end(), j);
        if (at == t->variables.end()) continue;
        size_t s = size_t(at - t->variables.begin());
        if (o->wantCentre) {
            if (t->weightTotal == 0) {
                issue_message_name(kCatConstructed, kMsgNoCentre, cv->name);
                return kPassPolynomialError;
            }
            o->centre[k] = t->sums[s] / t->weightTotal + m->continuousVars[size_t(j)].centre;
        }
        if (o->wantScale) {
            if (t->frequencyTotal < 2) {
                issue_message_name(kCatConstructed, kMsgNoScale, cv->name);
                return kPassPolynomialError;
            }
            double ss = t->squares[s] - t->sums[s] * t->sums[s] / t->weightTotal;
            o->scale[k] = std::sqrt(ss / (t->frequencyTotal - 1));
            if (o->scale[k] == 0) o->scale[k] = 1;
        }
    }
    return kPassOk;
}

int32_t lag_tables(LevelContext* ctx, ConstructedVar* cv) {
    ModelDesc* m = ctx->model;
    LagRecord& r = *cv->lag;
    bool dropLevel = (m->flags1 & kModelDropLevel) != 0;
    cv->columnCount = m->classVars[size_t(r.lagged)].levelCount - (dropLevel ? 1 : 0);
    cv->valueCount = cv->columnCount;
    cv->values.assign(size_t(std::max(cv->valueCount, 0)), 0.0);
    r.periodCount = m->classVars[size_t(r.period)].levelCount;
    if (m->flags1 & kModelReadByRequest) return kPassOk;
    LagTable* main = r.external ? r.external : &r.own;
    LagTable* alt = r.external ? nullptr : r.alternate;
    std::string splitName = r.split >= 0 ? continuous_name(m, r.split) : std::string();
    int32_t c = main->subjectCount;
    if (c <= 0) {
        if (r.external) {
            issue_message_name(kCatConstructed, kMsgLagNoSubjects, cv->effectName);
            return kPassLagError;
        }
        if (r.subjects.size() == 1 && !alt) {
            c = m->classVars[size_t(r.subjects[0])].levelCount;
            main->subjectCount = c;
        } else if (alt) {
            issue_message_names(kCatConstructed, kMsgLagNoSubjectsSplit, cv->effectName, splitName);
            return kPassLagError;
        } else {
            issue_message_name(kCatConstructed, kMsgLagNoSubjects, cv->effectName);
            return kPassLagError;
        }
    }
    r.lagValue = -1;
    lag_entries(r, *main).assign(size_t(c) * size_t(r.periodCount), 0);
    if (alt) alt->entries.assign(size_t(alt->subjectCount) * size_t(r.periodCount), 0);
    std::vector<double> responses(size_t(std::max(ctx->responseCount, 1)));
    ctx->rewind(ctx);
    while (ctx->nextObservation(ctx)) {
        classify_observation(ctx, responses.data(), nullptr, nullptr);
        int32_t p = ctx->classIndex[size_t(r.period)];
        if (p < 0) continue;
        LagTable* t = main;
        bool splitZero = false;
        if (alt) {
            double s = r.split >= 0 ? ctx->values[size_t(r.split)] : 0.0;
            if (is_missing(s)) continue;
            if (s == 0) {
                t = alt;
                splitZero = true;
                if (!has_nan(responses.data(), ctx->responseCount)) {
                    issue_message_names(kCatConstructed, kMsgLagSplitZero, cv->effectName,
                                        splitName);
                    return kPassLagError;
                }
            }
        }
        int32_t s = -1;
        if (t->hasTree) {
            std::vector<int32_t> key;
            bool negative = false;
            for (int32_t j : r.subjects) {
                key.push_back(ctx->classIndex[size_t(j)]);
                negative |= key.back() < 0;
            }
            if (negative) continue;
            s = find_lag_subject(*t, key.data(), int32_t(key.size()));
        } else if (!r.subjects.empty()) {
            s = ctx->classIndex[size_t(r.subjects[0])];
        }
        if (s < 0 || s >= t->subjectCount) continue;
        std::vector<int32_t>& entries = lag_entries(r, *t);
        int32_t& slot = entries[size_t(s) * size_t(r.periodCount) + size_t(p)];
        if (slot != 0) {
            if (alt)
                issue_message_names(kCatConstructed,
                                    splitZero ? kMsgLagRepeatSplitZero : kMsgLagRepeatSplit,
                                    cv->effectName, splitName);
            else
                issue_message_name(kCatConstructed, kMsgLagRepeat, cv->effectName);
            return kPassLagError;
        }
        slot = ctx->classIndex[size_t(r.lagged)] + 1;
    }
    m->lagTablesReady = 1;
    return kPassOk;
}

}  // namespace

int32_t levelization_data_pass(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    SortedValueFiles files;
    int32_t rc = sort_percentile_values(ctx, &files);
    if (rc != kPassOk) return rc;
    if (m->unweighted || m->weighted) polynomial_statistics(ctx);
    if (!m->lags.empty()) lag_subject_trees(ctx);
    bool dropLevel = (m->flags1 & kModelDropLevel) != 0;
    for (ConstructedVar& cv : m->constructed) {
        switch (cv.kind) {
            case kKindMultimember:
                multimember_union(m, &cv);
                break;
            case kKindCollection: {
                int32_t n = int32_t(cv.continuous.size());
                for (int32_t j : cv.members)
                    n += m->classVars[size_t(j)].levelCount - (dropLevel ? 1 : 0);
                cv.columnCount = n;
                cv.valueCount = n;
                cv.values.assign(size_t(n), 0.0);
                break;
            }
            case kKindSpline:
                if (cv.splitMember) {
                    cv.columnCount = 1;
                    cv.valueCount = 0;
                    break;
                }
                if (!cv.spline || place_spline_knots(&cv, m, files) != 0)
                    return kPassNoObservations;
                cv.valueCount = cv.columnCount;
                cv.values.assign(size_t(cv.valueCount), 0.0);
                if (cv.spline->split) cv.columnCount = 1;
                break;
            case kKindPolynomial:
                if (cv.splitMember) break;
                rc = standardize_polynomial(m, &cv);
                if (rc != kPassOk) return rc;
                break;
            case kKindLag:
                if (!cv.lag) break;
                rc = lag_tables(ctx, &cv);
                if (rc != kPassOk) return rc;
                break;
            default:
                break;
        }
    }
    return kPassOk;
}

}  // namespace ovr::levelize
