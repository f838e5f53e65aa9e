// What the sources of the OUTPUT pass share: the messages and slots of the
// OUTPUT statement, the request read from it, the mean state at a linear
// predictor, the conditional terms of the subjects and the category layout
// of a multinomial response.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "peltrax/results/output_statistics.h"
#include "common/effects/design_context.h"
#include "common/numeric/sweep_packed.h"
#include "common/effects/design_row.h"
#include "common/effects/effect_names.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/text_gather.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_context.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/distributions.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/sparse_quadform.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/data/fit_adapter.h"
#include "peltrax/covariance/obs_variance.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/observation_loader.h"
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/results/group_observations.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"
#include "peltrax/results/var_descriptor.h"

namespace ovr::peltrax {
namespace output {

namespace lv = ovr::levelize;
namespace fx = ovr::effects;

// Messages of catalogue 839.
constexpr int32_t kMsgNothingToWrite = 508;
constexpr int32_t kMsgAlphaOutside = 757;
constexpr int32_t kMsgNotWithIntegral = 867;
constexpr int32_t kMsgStudentMuIdentity = 704;
constexpr int32_t kMsgPearsonMuPaIdentity = 705;
constexpr int32_t kMsgLabelBase = 1310;  // label of slot k: 1310 + k
constexpr int32_t kMsgNotForMultinomial = 551;
constexpr int32_t kMsgLevelLabel = 1037;
constexpr int32_t kMsgAssignedLabel = 309;

// OUTPUT statement flags and slots.
constexpr int kFlagSymbols = 9;
constexpr int kFlagNovar = 10;
constexpr int kFlagNomiss = 11;
constexpr int kFlagAllstats = 12;
constexpr int kFlagNounique = 13;
constexpr int kFlagDerivatives = 14;
constexpr int kFlagObscat = 15;
constexpr int kFlagCpseudo = 16;
constexpr int kSlotOut = 33;
constexpr int kSlotAlpha = 34;

inline double missing() { return std::numeric_limits<double>::quiet_NaN(); }
inline bool present(double v) { return std::isfinite(v); }

struct OutputRequest {
    int32_t kind;
    int32_t variant;
    std::string name;
};

// A variable of the programming statements written with each row (SYMBOLS,
// DERIVATIVES): its value is copied into the row's own cell before the row
// is written.
struct ProgramColumn {
    const ::ProgramSymbol* symbol;
    std::string name;
    bool numeric;
    int32_t length;  // bytes of a character value
    // An input variable the statements assign: its number in the input data
    // set, whose place it takes (0 for the statements' own variables).
    int32_t input = 0;
};

// The OUTPUT statement of the invocation and the variables it defined.
struct OutputSpec {
    const PelFitContext* owner = nullptr;
    const abi::StatementNode* node = nullptr;
    int32_t last_group = 0;
    void* out = nullptr;     // the OUT= data set
    void* record = nullptr;  // its output record
    uint8_t defined = 0;
    uint8_t nomiss = 0;
    uint8_t novar = 0;
    uint8_t unique = 1;
    uint8_t obscat = 0;  // a multinomial response: the observed category's row only
    uint8_t cpseudo = 0;
    uint8_t derivatives = 0;
    uint8_t messages[4] = {0, 0, 0, 0};  // 867, 704, 705, 551 issued
    // _LEVEL_ of a multinomial response's category rows: the level's text
    // (character response) or value.
    uint8_t level = 0;
    double level_value = 0;
    std::vector<char> level_text;
    double alpha = 0.05;
    std::vector<OutputRequest> requests;
    double* row = nullptr;  // slots 0-35, then the frequency (procedure pool)
    std::vector<ProgramColumn> program;
    std::vector<double> program_values;            // one per numeric column
    std::vector<std::vector<char>> program_texts;  // one per character column
};

struct MeanState {
    PelFitContext* ctx;
    double y;       // the response as the statements read it (events for events/trials)
    double trials;
    double weight;  // the WEIGHT value (1 without one): it divides the variance
    int64_t number = 0;  // the observation in the group (from 1): its own distribution and link
    // The value _PHI_ holds while the statements run for the row: the scale
    // of the row's distribution where the fit does not leave it there
    // (missing: as the fit left it).
    double phi = std::numeric_limits<double>::quiet_NaN();
    // What the statements' variance is multiplied by to give the row's
    // variance function.
    double variance_times = 1.0;
};

// Per subject its C21 (r x p) and C22 (r x r), unscaled, and G.
struct SubjectTerms {
    int32_t p = 0;  // kept fixed-effects columns
    int32_t r = 0;  // random-effect columns per subject
    std::vector<double> g;    // dense r x r
    std::vector<double> c21;  // per subject r x p
    std::vector<double> c22;  // per subject r x r
    std::vector<double> ga;   // per subject G Z'V^-1 X, r x p
    std::vector<double> d;    // per subject G - G Z'V^-1 Z G, r x r
    std::vector<double> a;    // per subject Z'V^-1 X, r x p
    std::vector<double> b;    // per subject Z'V^-1 Z, r x r
    std::vector<uint8_t> ready;
};

// The residual variance over the variance function of a row the fit did not
// use, under R-side structures: the diagonal element of R at the row's own
// GROUP= levels and place, with the scale that multiplies R. The place is
// the row's level of the statement's effect, or, for a statement placing
// rows by position, the place a row missing only its response keeps among
// its subject's rows. A row without a place (nested blocks, a row excluded
// for another reason) has a value only where the diagonal is one value at
// every place; otherwise it is missing, as with a GROUP= level that is not
// known and a scale at the floor.
class UnusedRowResidual {
public:
    // The binding must hold a loaded subject with rows: spatial structures
    // read a coordinate row (on the diagonal its distance to itself is 0).
    UnusedRowResidual(PelFitContext* ctx, bool r_side);

    double operator()(const double* record, int64_t row);

private:
    // Whether record r's diagonal at GROUP= level g is one value at every
    // place a subject's row can take; found once per record and level.
    bool same_everywhere(int32_t r, int32_t g);

    PelFitContext* ctx_;
    const RandomEffectsSetup* setup_ = nullptr;
    PelCovContext cov_{};
    int64_t places_ = 1;
    bool ready_ = false;
    std::map<int64_t, bool> same_;
    std::vector<int32_t> position_;  // per observation: its place, -1 none
};

// The estimates of a multinomial fit in the layout of its design rows
// (cumulative links: the k - 1 cut-points, then the design columns after the
// intercept; generalized logits: design column c of the i-th category other
// than the reference one at c (k - 1) + i), dropped columns 0, with their
// covariance (dense).
struct CategoryLayout {
    int32_t k = 0, reference = -1, width = 0, columns = 0;
    bool cumulative = false;
    std::vector<double> beta, cov;
};

// output_request.cpp
OutputSpec& output_spec();
bool integral_method(const PelFitContext* ctx);
void read_statement(PelFitContext* ctx, OutputSpec& s);

// output_variables.cpp
OutputSpec& spec_for(PelFitContext* ctx);
const effects::ModelVarEntry* response_levels(const PelFitContext* ctx);
void put_level(OutputSpec& s, const effects::ModelVarEntry* response, int32_t j);
int32_t observed_category(const PelFitContext* ctx, const GroupObservation& obs, const double* record);
void clear_program_state(PelFitContext* ctx, const OutputSpec& s);
int32_t define_variables(PelFitContext* ctx, OutputSpec& s);

// output_scales.cpp
bool mean_of(void* state, double eta, double* mu, double* slope, double* variance);
bool run_statements(MeanState* m, double eta);
void copy_program_values(OutputSpec& s, bool evaluated);
bool carries_scale(int32_t dist);
double row_residual_scale(const PelFitContext* ctx, const PelFitSummary* fs, bool random, int32_t dist);
void set_row_statement_scale(const PelFitContext* ctx, const PelFitSummary* fs, bool random, int32_t dist,
                             MeanState* m);
HostUtilFile* plot_file(PelFitContext* ctx);

// output_subject_terms.cpp
bool subject_g(PelFitContext* ctx, SubjectTerms* t);
bool subject_terms(PelFitContext* ctx, const PelFitSummary* fs, const std::vector<int32_t>& kept, double scale,
                   SubjectTerms* t, int32_t width = 0);
bool record_subject_terms(PelFitContext* ctx, int32_t S, int32_t r, int32_t p, SubjectTerms* out);
bool integral_subject_terms(PelFitContext* ctx, SubjectTerms* out);

// output_categories.cpp
bool category_layout(const PelFitContext* ctx, const PelFitSummary* fs, CategoryLayout* c);
void category_row(const CategoryLayout& c, const double* x, int32_t j, double* row);
double row_dot(const double* a, const double* b, int32_t n);
void category_random_rows(const CategoryLayout& c, const std::vector<int32_t>& stride, const double* z, int32_t r,
                          std::vector<double>* rows);
std::vector<int32_t> category_strides(const PelFitContext* ctx, int32_t r);
double row_form(const CategoryLayout& c, const double* a, const double* b);
bool cumulative_mean(void* state, double eta, double* mu, double* slope, double* variance);
bool category_probabilities(const std::vector<double>& eta, double tol, std::vector<double>* pi);
void conditional_category_errors(const CategoryLayout& c, const SubjectTerms& st, int32_t subject,
                                 const std::vector<double>& rowv, const std::vector<double>& zr, int32_t j,
                                 const std::vector<double>& pi, double quantile, double singular, double* row);
bool packed_inverse(const double* dense, int32_t q, std::vector<double>* inv);
double packed_at(const double* m, int32_t a, int32_t b);
double packed_at(const std::vector<double>& m, int32_t a, int32_t b);
void joint_terms(const std::vector<double>& H, const std::vector<double>& A, const std::vector<double>& gi,
                 const std::vector<double>& cov, int32_t S, int32_t r, int32_t w, SubjectTerms* st);
bool integral_category_terms(PelFitContext* ctx, const CategoryLayout& c, SubjectTerms* st);
bool record_category_terms(PelFitContext* ctx, const CategoryLayout& c, SubjectTerms* out);

}  // namespace output

// The sources of the OUTPUT pass share these names as one file would.
using namespace output;

}  // namespace ovr::peltrax
