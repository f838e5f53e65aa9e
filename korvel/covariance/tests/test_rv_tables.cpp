// The R and V tables through a recording table layer: the printed matrices
// against dense Cholesky factors, inverses and correlations, the scale of the
// profiled residual variance, the labels and titles, and the cut-out R block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/covariance/kor_cov_tables.h"
#include "korvel/covariance/tests/cov_test_support.h"

namespace kor_cov_test {
namespace {

// What the recording layer saw. The cells are the addresses given when the columns were added,
// while each entry of rows is a copy of their values at one emit. Columns and rows are not cleared
// when another table starts, so a test that reads them should print one table per fixture.
struct Recorded {
    std::string title, name, path;
    std::vector<std::string> columns;
    std::vector<double*> cells;
    std::vector<std::vector<double>> rows;
    int tables = 0;
    bool closed = false;
};
// The callbacks ignore their context argument and write through this pointer, so the fixture built
// last receives everything. It must be set before a table is opened, and destroying any fixture
// makes it null.
Recorded* g_rec = nullptr;

void rec_new(void*, const char* title, std::int32_t len, const char* name, std::int32_t) {
    g_rec->title.assign(title, static_cast<std::size_t>(len));
    g_rec->name = name;
    ++g_rec->tables;
}
void rec_col(void*, double* cell, std::int32_t, const char* name) {
    g_rec->columns.push_back(name);
    g_rec->cells.push_back(cell);
}
void rec_col_t(void*, double* cell, const char*, std::int32_t, std::int32_t, const char* name, const char*) {
    g_rec->columns.push_back(name);
    g_rec->cells.push_back(cell);
}
void rec_end(void*) {}
void rec_bind(void*, const char* path) { g_rec->path = path; }
// The values are read through the stored addresses at this moment, so the printing code may reuse
// the same cells for the next row, but they must stay alive until the last emit.
void rec_emit(void*) {
    std::vector<double> row;
    for (double* c : g_rec->cells) row.push_back(*c);
    g_rec->rows.push_back(row);
}
void rec_close(void*) { g_rec->closed = true; }
// Puts the message number into the text, so that a title such as "[401]Index 5" shows which
// message was chosen; 421 alone becomes the weight suffix. snprintf returns the length the full
// text would have had, so a truncated text is reported as size - 1, the characters really written.
std::int32_t rec_format(char* buf, std::int32_t size, std::int32_t number, std::int32_t len, const char* text) {
    const int n = number == 421 ? std::snprintf(buf, static_cast<std::size_t>(size), " (weighted by %.*s)", len, text)
                                : std::snprintf(buf, static_cast<std::size_t>(size), "[%d]%.*s", number, len, text);
    return n < size ? n : size - 1;
}
std::int32_t rec_label(char* buf, std::int32_t size, const ovr::effects::ModelDesc*, std::int32_t, std::int32_t level, std::int32_t) {
    return std::snprintf(buf, static_cast<std::size_t>(size), "Level %d", level + 1);
}
void* rec_alloc(std::int64_t bytes) { return std::malloc(static_cast<std::size_t>(bytes)); }
void rec_release(void* p) { std::free(p); }

// Routes the table services to the recorder and prepares a context with two subjects of 2 and 3
// observations. The context holds bare pointers into the vectors here, and subject_r is left for
// each test to set before it prints. The labels are global, so they are reset to keep one test's
// names out of the next.
struct TableFixture {
    FakeServices fake;
    Recorded rec;
    CovFixture f;
    std::vector<double> r;
    std::vector<char> text = std::vector<char>(200);
    std::vector<std::int32_t> counts = {2, 3};
    TableFixture() {
        g_rec = &rec;
        KorCovServices* s = kor_cov_services();
        s->tbl_new_table = rec_new;
        s->tbl_add_num_column = rec_col;
        s->tbl_add_num_column_t = rec_col_t;
        s->tbl_end_columns = rec_end;
        s->tbl_bind_template = rec_bind;
        s->tbl_emit_row = rec_emit;
        s->tbl_close_table = rec_close;
        s->format_message = rec_format;
        s->effect_level_label = rec_label;
        s->allocate = rec_alloc;
        s->release = rec_release;
        f.bind();
        f.ctx.text_buffer = text.data();
        f.ctx.text_buffer_size = static_cast<std::int32_t>(text.size());
        f.ctx.subject_obs_counts = counts.data();
        // With profile_kind 2 the printed matrices are scaled by this variance; 4 has the exact
        // root 2, which is the scale of the Cholesky factors.
        f.ctx.residual_variance = 4.0;
        f.ctx.profile_kind = 2;
        *kor_cov_rv_labels() = KorCovRvLabels{};
    }
    ~TableFixture() { g_rec = nullptr; }
    // Printed cell (i, j).
    double cell(int i, int j) const { return rec.rows[i][2 + j]; }
};

// A 4 x 4 SPD matrix, its Cholesky factor and the factor's inverse.
std::vector<double> spd() { return {4.0, 1.0, 3.0, 0.5, -0.4, 2.5, 0.2, 0.3, 0.1, 1.8}; }

// Packed lower storage, row by row: element (i, j) with j <= i sits at i(i+1)/2 + j. Each row uses
// only finished rows and its own earlier entries. For spd(), l(0,0) = 2, l(1,0) = 1/2 and l(1,1) =
// sqrt(3 - 0.25). The matrix must be positive definite, or the root fails.
std::vector<double> chol(const std::vector<double>& a, int n) {
    std::vector<double> l(a.size(), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = a[i * (i + 1) / 2 + j];
            for (int k = 0; k < j; ++k) s -= l[i * (i + 1) / 2 + k] * l[j * (j + 1) / 2 + k];
            l[i * (i + 1) / 2 + j] = i == j ? std::sqrt(s) : s / l[j * (j + 1) / 2 + j];
        }
    return l;
}

// Solves L x = e_c by forward substitution for each column c. Rows above c are skipped because the
// inverse of a lower triangle is lower too, so the result fits the same packed layout.
std::vector<double> lower_inverse(const std::vector<double>& l, int n) {
    std::vector<double> x(l.size(), 0.0);
    for (int c = 0; c < n; ++c)
        for (int i = c; i < n; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (int k = c; k < i; ++k) s -= l[i * (i + 1) / 2 + k] * x[k * (k + 1) / 2 + c];
            x[i * (i + 1) / 2 + c] = s / l[i * (i + 1) / 2 + i];
        }
    return x;
}

TEST(RvTables, PrintedMatricesAgainstDenseReferences) {
    const int n = 4;
    const std::vector<double> R = spd();
    const std::vector<double> L = chol(R, n);
    const std::vector<double> Li = lower_inverse(L, n);
    const std::vector<double> Rinv = dense_inverse(unpack(R.data(), n), n);
    for (int profile : {2, 1}) {
        // f scales a covariance and g = sqrt(f) its factor; the inverse and the inverse factor are
        // divided by them instead. The correlations take neither, since the scale cancels.
        const double f = profile == 2 ? 4.0 : 1.0, g = profile == 2 ? 2.0 : 1.0;
        for (int kind = 0; kind < 5; ++kind) {
            TableFixture t;
            t.f.ctx.profile_kind = profile;
            // The routine is handed the form that each kind starts from: the inverse factor for
            // kinds 1 and 3, the factor for 2, and the matrix itself for 0 and 4. Kind 1 must
            // therefore rebuild the full inverse as Li' Li.
            t.r = kind == 1 || kind == 3 ? Li : (kind == 2 ? L : R);
            t.f.ctx.subject_r = t.r.data();
            rv_matrix_tables(&t.f.ctx, kind, 0, 0, n, 1);
            ASSERT_EQ(t.rec.rows.size(), 4u) << kind;
            EXPECT_TRUE(t.rec.closed);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(t.rec.rows[i][0], 1.0);
                EXPECT_EQ(t.rec.rows[i][1], i + 1.0);
                for (int j = 0; j < n; ++j) {
                    // Only the lower triangle is stored, so a cell above the diagonal is looked up
                    // with its indices swapped: (1, 2) reads position 2*3/2 + 1 = 4.
                    const int at = i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
                    double want = 0.0;
                    switch (kind) {
                        case 0: want = f * R[at]; break;
                        case 1: want = Rinv[i * n + j] / f; break;
                        case 2: want = j > i ? 0.0 : g * L[at]; break;
                        case 3: want = j > i ? 0.0 : Li[at] / g; break;
                        // i(i+3)/2 is the packed position of diagonal element i, for example 5 for
                        // i = 2.
                        case 4: want = R[at] / std::sqrt(R[i * (i + 3) / 2] * R[j * (j + 3) / 2]); break;
                    }
                    EXPECT_NEAR(t.cell(i, j), want, 1e-13) << "kind " << kind << " (" << i << "," << j << ")";
                }
            }
        }
    }
}

TEST(RvTables, CorrelationEdges) {
    TableFixture t;
    // Row 1 has a zero diagonal; (2,0) rounds to 1.0000000002; (2,1) is tiny.
    t.r = {1.0, 0.3, 0.0, 1.0000000002, 1e-15, 1.0};
    t.f.ctx.subject_r = t.r.data();
    t.f.ctx.profile_kind = 1;
    rv_matrix_tables(&t.f.ctx, kRvCorrelation, 0, 0, 3, 1);
    // A zero variance leaves 0.3 / 0 without a meaning: 0 is printed off the diagonal and 1 on it.
    EXPECT_EQ(t.cell(1, 0), 0.0);
    EXPECT_EQ(t.cell(1, 1), 1.0);
    EXPECT_EQ(t.cell(2, 0), 1.0);
    EXPECT_EQ(t.cell(2, 1), 0.0);
    // An off-diagonal 1e-15 prints 0 in R as well; the diagonal is never cut.
    TableFixture u;
    u.r = {1e-15, 1e-15, 2.0};
    u.f.ctx.subject_r = u.r.data();
    u.f.ctx.profile_kind = 1;
    rv_matrix_tables(&u.f.ctx, kRvMatrix, 0, 0, 2, 1);
    EXPECT_EQ(u.cell(1, 0), 0.0);
    EXPECT_EQ(u.cell(0, 0), 1e-15);
}

TEST(RvTables, LabelsTitlesAndNames) {
    // The first six packed numbers of the order 4 matrix are its leading 3 x 3 block, so the same
    // data serves the tables of order 3.
    std::vector<double> one = {2.0}, three = spd();
    {
        TableFixture t;
        t.f.ctx.subject_r = one.data();
        rv_matrix_tables(&t.f.ctx, kRvMatrix, 4, 0, 1, 1);
        EXPECT_EQ(t.rec.title, "[401]Index 5");
        EXPECT_EQ(t.rec.name, "R");
        EXPECT_EQ(t.rec.path, "Vell.Korvel.R");
        EXPECT_EQ(t.rec.columns[0], "Index");
        EXPECT_EQ(t.rec.columns[2], "Col1");
    }
    {
        TableFixture t;
        t.f.ctx.subject_r = three.data();
        rv_matrix_tables(&t.f.ctx, kRvInverseCholesky, 0, 0, 3, 1);
        EXPECT_EQ(t.rec.title, "[408]");
        EXPECT_EQ(t.rec.name, "InvCholR");
    }
    {
        TableFixture t;
        t.f.ctx.subject_r = three.data();
        t.f.ctx.has_weight = 1;
        // With five levels described here, the title takes its text from the label service:
        // subject index 2 gives "Level 3".
        kor_cov_rv_labels()->v = {nullptr, 0, 5, 1, 0, 0};
        kor_cov_rv_labels()->weight_name = "wt";
        kor_cov_rv_labels()->weight_name_length = 2;
        rv_matrix_tables(&t.f.ctx, kRvCorrelation, 2, 0, 3, 0);
        EXPECT_EQ(t.rec.title, "[419]Level 3 (weighted by wt)");
        EXPECT_EQ(t.rec.name, "VCorr");
        // A subject beyond the five levels writes no table.
        rv_matrix_tables(&t.f.ctx, kRvMatrix, 6, 0, 3, 0);
        // The count is still 1 from the call before, so index 6 opened nothing.
        EXPECT_EQ(t.rec.tables, 1);
    }
    {
        TableFixture t;
        t.f.ctx.subject_r = three.data();
        rv_matrix_tables(&t.f.ctx, kRvCholesky, 1, 0, 3, 0);
        EXPECT_EQ(t.rec.title, "[415]Subject 2");
    }
}

// Model kind 2: the R part of the second of two REPEATED subjects is cut out
// of the block kept beside V.
TEST(RvTables, CutOutRBlock) {
    TableFixture t;
    // Block of order 5 = segments of 2 and 3 rows; element (i, j) = 10 i + j.
    std::vector<double> part(15);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j <= i; ++j) part[i * (i + 1) / 2 + j] = 10 * i + j;
    // V is all zeros, so a cell taken from it instead of the separate R block would show up at
    // once.
    std::vector<double> v(15, 0.0);
    t.f.ctx.subject_r = v.data();
    t.f.ctx.subject_r_part = part.data();
    t.f.ctx.model_kind = 2;
    t.f.ctx.r_subjects_in_block = 2;
    t.f.ctx.profile_kind = 1;
    rv_matrix_tables(&t.f.ctx, kRvMatrix, 1, 1, 5, 1);
    ASSERT_EQ(t.rec.rows.size(), 3u);
    // The second segment starts after the 2 rows of the first, so printed (0, 0) is block element
    // (2, 2), or 22, and printed (2, 1) is (4, 3), or 43. The cell (1, 2) mirrors it.
    EXPECT_EQ(t.cell(0, 0), 22.0);
    EXPECT_EQ(t.cell(2, 1), 43.0);
    EXPECT_EQ(t.cell(1, 2), 43.0);
}

}  // namespace
}  // namespace kor_cov_test
