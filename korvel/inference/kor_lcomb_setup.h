// What the statements of linear combinations (CONTRAST, ESTIMATE, LSMEANS)
// share after a fit: the MODEL effects alone, X'V^-1X, the estimability
// matrix, the default denominator df of each effect and the record that
// every row's statistics start from.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/effects/effect_host_messages.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/inference/kor_fixed_tests.h"

struct KorFitContext;

struct KorLCombSetup {
    KorFitContext* ctx = nullptr;
    KorFixedTests tests;             // fixed_model, xvx, effect ranks and test rows
    std::vector<double> effect_df;   // per MODEL effect; -1 where the df method computes it
    std::vector<double> h;           // estimability matrix (X'V^-1X)^- X'V^-1X, p x p
    double residual_df = 0;
    KorLComb base;                   // from kor_init_lcomb
    // Rows gathered again for another consumer (the posterior sample): the
    // statements' notes and warnings were given with their tables.
    bool quiet = false;
};

// The statements' messages, none when quiet.
template <class... Args>
void kor_lcomb_message(const KorLCombSetup& setup, int32_t number, Args... args) {
    if (!setup.quiet) hostIssueMessage(kCatalogueKorvel, number, args...);
}
inline ovr::effects::MessageSink kor_lcomb_messages(const KorLCombSetup& setup) {
    return setup.quiet ? ovr::effects::MessageSink{} : ovr::effects::host_message_sink();
}

// Fills the setup; returns 0, or 1 when there is no fit to use.
int32_t kor_lcomb_setup(KorFitContext* ctx, KorLCombSetup* out);

// The denominator df of effect e for rows of its own: DF= of the statement
// when given, its default df, or, under a df method, the df of the effect's
// test (Type 3 rows, else the ones built). Returns the df; *use_method tells
// whether each row should still compute its own df.
double kor_effect_row_df(KorLCombSetup& setup, int32_t e, bool df_given, double df, bool* use_method);

// The denominator df of k single rows over (b, u) under the Satterthwaite and
// Kenward-Roger methods: row i has the fixed part lb (k x p, by rows) and the
// random part lu (k x q) over the random effects of subject subject[i]. Each
// df is 2 v^2 / g'Wg of the row's variance v and its derivatives g in the
// covariance parameters (central differences of the whole computation),
// clipped as the df methods clip. Returns 0, or 1 when the fit has no df
// method or its derivatives cannot be formed.
int32_t kor_random_row_df(KorFitContext* ctx, int32_t k, const double* lb, const int32_t* subject, const double* lu,
                          double* df);

// Central differences in each covariance parameter (moved by 1e-4 of its
// size) of the n values that eval computes from the fit's state: during each
// evaluation X'V^-1X at the moved parameters, inverted over the columns the
// fit kept, stands in the covariance of b. derivs gets c x n values, center
// (when given) eval at the parameters as they are with that covariance. The
// fit's state is restored. False when an evaluation or an inverse fails.
bool kor_parameter_differences(KorFitContext* ctx, int64_t n, const std::function<bool(std::vector<double>*)>& eval,
                               std::vector<double>* derivs, std::vector<double>* center);

// The df of one row of variance v whose derivatives in the c covariance
// parameters are g, by the record's df method (2 v^2 / g'Wg for one row under
// both), clipped as the df methods clip.
double kor_single_row_df(const KorLComb& base, double v, const double* g);
