// Test support of the estimation: data sets read from tests/data, models of
// subjects with X, Z, y held in vectors, the estimation record on a fake
// host's pool, and the reference values of oracle_fits.csv.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/tests/fake_host.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/records/kor_fit_context.h"

namespace kor_test {

// One CSV data set: header names and rows of text fields.
struct Table {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
    int column(const std::string& name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int>(i);
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
};

inline std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted) {
            out.push_back(field);
            field.clear();
        } else if (c != '\r')
            field += c;
    }
    out.push_back(field);
    return out;
}

inline Table read_csv(const std::string& path) {
    Table t;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    if (std::getline(in, line)) t.names = split_csv(line);
    while (std::getline(in, line))
        if (!line.empty()) t.rows.push_back(split_csv(line));
    return t;
}

// oracle_fits.csv: value of (case, quantity).
inline double oracle(const std::string& c, const std::string& q) {
    static const Table t = read_csv("tests/data/oracle_fits.csv");
    for (const auto& r : t.rows)
        if (r[0] == c && r[1] == q) return std::stod(r[2]);
    ADD_FAILURE() << "no oracle " << c << " " << q;
    return std::nan("");
}

// Subjects with their rows, and the record over them. The structures' G and
// R come from the covariance structures over a fit context of the model's
// records; the residual variance is the last parameter, profiled.
struct Model {
    struct Subject {
        std::vector<double> x, z, y, w;
        std::vector<int32_t> position;
        std::vector<double> coords;  // rows x coordinates of the SP structures
    };
    // The in-memory subjects and the model whose context the loader fills.
    struct Data : KorMemorySubjects {
        Model* model = nullptr;
    };
    int32_t p = 0, q = 0;
    std::vector<Subject> subjects;
    std::vector<KorEstStructure> structures;
    int32_t cov_parms = 0;
    int32_t residual_index = -1;
    bool weighted = false;
    bool g_diagonal = false;  // G of variance components only, kept as its diagonal

    FakeHost host;
    FakePool pool;
    std::vector<KorMemorySubject> views;
    Data data;
    KorEstimationState s;
    std::unique_ptr<KorFitContext> context;
    std::vector<KorCovStructure> records;
    std::vector<int32_t> flags, positions, counts;
    std::vector<double> row_weights, row_coords;
    int32_t (*base_load)(KorEstimationState*) = nullptr;

    // Loads a subject's rows and gives the structures their positions.
    static int32_t load(KorEstimationState* st) {
        Model* m = static_cast<Data*>(static_cast<KorMemorySubjects*>(st->driver))->model;
        if (m->base_load(st) != 0) return 1;
        KorFitContext& c = *m->context;
        const int32_t n = st->rows.n;
        c.subject_obs_counts[0] = n;
        c.r_subjects_in_block = 1;
        c.subject_index = 0;
        for (int32_t j = 0; j < n; ++j) {
            c.obs_weights[j] = st->rows.weights != nullptr ? st->rows.weights[j] : 1.0;
            m->flags[size_t(j)] = 1;
            m->positions[size_t(j)] = st->rows.position != nullptr ? st->rows.position[j] : j;
        }
        const auto& coords = m->subjects[size_t(st->subject_index)].coords;
        std::copy(coords.begin(), coords.end(), m->row_coords.begin());
        return 0;
    }

    // Fills the record and allocates its arrays; method 0 REML, 1 ML.
    KorEstimationState& build(int32_t method) {
        bind_host(&host.object, nullptr);
        host.install_recorders();
        views.clear();
        int32_t n_total = 0, n_max = 0;
        for (auto& sub : subjects) {
            KorMemorySubject v;
            v.n = static_cast<int32_t>(sub.y.size());
            v.x = sub.x.data();
            v.z = q > 0 ? sub.z.data() : nullptr;
            v.y = sub.y.data();
            v.weights = weighted ? sub.w.data() : nullptr;
            v.position = sub.position.empty() ? nullptr : sub.position.data();
            views.push_back(v);
            n_total += v.n;
            n_max = std::max(n_max, v.n);
        }
        data.subject_count = static_cast<int32_t>(views.size());
        data.subjects = views.data();
        data.model = this;
        s = KorEstimationState{};
        kor_estimation_memory_entries(&s.entries);
        base_load = s.entries.load_subject_rows;
        s.entries.load_subject_rows = &load;
        s.pool = pool.pool();
        s.driver = static_cast<KorMemorySubjects*>(&data);
        s.fixed_count = p;
        s.subject_random_count = q;
        s.cov_parm_count = cov_parms;
        s.residual_index = residual_index;
        s.subject_count = data.subject_count;
        s.observation_count = n_total;
        s.max_subject_rows = n_max;
        s.structure_count = static_cast<int32_t>(structures.size());
        s.structures = structures.data();
        s.method = method;
        kor_estimation_alloc(&s);

        // The context of the covariance structures.
        context = std::make_unique<KorFitContext>();
        KorFitContext& c = *context;
        flags.assign(size_t(std::max(n_max, 1)), 0);
        positions.assign(size_t(std::max(n_max, 1)), 0);
        counts.assign(1, 0);
        row_weights.assign(size_t(std::max(n_max, 1)), 1.0);
        int32_t coords = 1;
        for (const auto& e : structures) coords = std::max(coords, e.coord_count);
        row_coords.assign(size_t(std::max(n_max, 1)) * size_t(coords), 0.0);
        records.assign(structures.size(), KorCovStructure{});
        for (size_t i = 0; i < structures.size(); ++i) {
            const KorEstStructure& e = structures[i];
            KorCovStructure& r = records[i];
            r.group_entry = r.group_effect = r.subject_entry = -1;
            r.type_code = e.type;
            r.order = e.order;
            r.first_param = e.first_parm;
            r.param_count = e.parm_count;
            r.r_side = e.r_side;
            r.has_variance = e.leading_variance;
            r.subject_count = 1;
            r.columns_per_subject = e.order;
            r.subtype = e.type == kCovUn ? kCovNoBandLimit : (e.type == kCovSp ? e.subtype : 1);
            r.coord_count = e.coord_count;
            if (e.coord_count > 0) r.coords = row_coords.data();
            if (e.r_side) {
                r.obs_flags = flags.data();
                r.obs_position = positions.data();
            }
        }
        c.n_cov_structures = static_cast<int32_t>(records.size());
        c.cov_structures = records.data();
        c.n_cov_params = cov_parms - 1;
        c.n_z_columns_per_subject = q;
        c.profile_kind = 2;
        c.has_weight = weighted ? 1 : 0;
        c.g_all_diagonal = g_diagonal ? 1 : 0;
        c.singular_tol = c.singchol_tol = c.singres_tol = 1.110223024625157e-12;
        c.subject_obs_counts = counts.data();
        c.obs_weights = row_weights.data();
        kor_bind_cov_structures(&s, &c, residual_index == cov_parms - 1 ? 1 : 0);
        return s;
    }
};

// Sleepstudy: Reaction = Days, random intercept and slope per Subject (UN).
inline void sleepstudy(Model& m, bool slope = true) {
    const Table t = read_csv("tests/data/sleepstudy.csv");
    const int cr = t.column("Reaction"), cd = t.column("Days"), cs = t.column("Subject");
    std::map<std::string, int> index;
    m.p = 2;
    m.q = slope ? 2 : 1;
    for (const auto& r : t.rows) {
        auto it = index.find(r[cs]);
        if (it == index.end()) {
            it = index.emplace(r[cs], static_cast<int>(m.subjects.size())).first;
            m.subjects.emplace_back();
        }
        auto& sub = m.subjects[it->second];
        const double days = std::stod(r[cd]);
        sub.x.insert(sub.x.end(), {1.0, days});
        sub.z.push_back(1.0);
        if (slope) sub.z.push_back(days);
        sub.y.push_back(std::stod(r[cr]));
        sub.w.push_back(1.0);
    }
    KorEstStructure st;
    if (slope) {
        st.type = kCovUn;
        st.order = 2;
        st.parm_count = 3;
    } else {
        st.type = kCovVc;
        st.order = 1;
        st.parm_count = 1;
    }
    m.structures = {st};
    m.cov_parms = st.parm_count + 1;
    m.residual_index = st.parm_count;
}

// Orthodont: distance = age, REPEATED time / SUBJECT=Subject TYPE=AR(1).
inline void orthodont_ar1(Model& m) {
    const Table t = read_csv("tests/data/orthodont.csv");
    const int cd = t.column("distance"), ca = t.column("age"), cs = t.column("Subject");
    std::map<std::string, int> index;
    m.p = 2;
    m.q = 0;
    for (const auto& r : t.rows) {
        auto it = index.find(r[cs]);
        if (it == index.end()) {
            it = index.emplace(r[cs], static_cast<int>(m.subjects.size())).first;
            m.subjects.emplace_back();
        }
        auto& sub = m.subjects[it->second];
        const double age = std::stod(r[ca]);
        sub.x.insert(sub.x.end(), {1.0, age});
        sub.y.push_back(std::stod(r[cd]));
        sub.w.push_back(1.0);
        sub.position.push_back(static_cast<int32_t>((age - 8) / 2));
    }
    KorEstStructure st;
    st.type = kCovAr1;
    st.order = 4;
    st.parm_count = 1;
    st.r_side = 1;
    st.leading_variance = 0;
    m.structures = {st};
    m.cov_parms = 2;
    m.residual_index = 1;
}

// Orthodont with REPEATED / SUBJECT=Subject TYPE=SP(kind)(age). Ages 8 to 14
// by 2: SP(POW) with rho is AR(1) over the visits with rho^2, SP(EXP) with
// range r is AR(1) with exp(-2/r).
inline void orthodont_spatial(Model& m, int32_t kind) {
    orthodont_ar1(m);
    for (auto& sub : m.subjects)
        for (int32_t pos : sub.position) sub.coords.push_back(8.0 + 2.0 * pos);
    KorEstStructure& st = m.structures[0];
    st.type = kCovSp;
    st.subtype = kind;
    st.coord_count = 1;
}

// Orthodont with a random intercept per Subject as well: G of one VC
// structure, then the AR(1) of R, then the residual variance.
inline void orthodont_int_ar1(Model& m) {
    orthodont_ar1(m);
    m.q = 1;
    for (auto& sub : m.subjects) sub.z.assign(sub.y.size(), 1.0);
    KorEstStructure g;
    KorEstStructure r = m.structures[0];
    r.first_parm = 1;
    m.structures = {g, r};
    m.cov_parms = 3;
    m.residual_index = 2;
}

// Dyestuff: Yield = , random Batch (VC), balanced 6 x 5.
inline void dyestuff(Model& m) {
    const Table t = read_csv("tests/data/dyestuff.csv");
    const int cy = t.column("Yield"), cb = t.column("Batch");
    std::map<std::string, int> index;
    m.p = 1;
    m.q = 1;
    for (const auto& r : t.rows) {
        auto it = index.find(r[cb]);
        if (it == index.end()) {
            it = index.emplace(r[cb], static_cast<int>(m.subjects.size())).first;
            m.subjects.emplace_back();
        }
        auto& sub = m.subjects[it->second];
        sub.x.push_back(1.0);
        sub.z.push_back(1.0);
        sub.y.push_back(std::stod(r[cy]));
        sub.w.push_back(1.0);
    }
    KorEstStructure st;
    m.structures = {st};
    m.cov_parms = 2;
    m.residual_index = 1;
}

inline double relative_error(double a, double b) {
    return std::fabs(a - b) / std::max(std::fabs(b), 1e-300);
}

}  // namespace kor_test
