// The tables of LSMESTIMATE: LSMEstimates (with adjustment and the mean
// scale), the joint LSMFTest, and the Coef tables of E and ELSM; the same
// over the functions of a multinomial response.

#include <optional>

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace {

// L = K M over the design columns; a missing coefficient of M meets a
// non-zero K coefficient as a missing L entry.
std::vector<double> lse_rows_over_columns(const LseStatement& st, const fx::CoefRows& m, int32_t p) {
    // Both K and the result are stored row by row: K entry (i, lev) is at i * levels + lev and L
    // entry (i, c) at i * p + c. Callers slice rows out of L by that rule.
    std::vector<double> l(size_t(st.rows) * size_t(p), 0.0);
    for (int32_t i = 0; i < st.rows; ++i) {
        for (int32_t c = 0; c < p; ++c) {
            double sum = 0;
            for (int32_t lev = 0; lev < st.levels; ++lev) {
                const double kk = st.k[size_t(i) * size_t(st.levels) + size_t(lev)];
                const double mm = m.row(lev)[c];
                // A zero on either side is skipped before the missing test, so a level that K
                // leaves out cannot spoil the sum. With the K row (1, -1, 0) a missing coefficient
                // in the third level's row is passed over, while one in the first level makes the
                // entry missing.
                if (kk == 0 || mm == 0) continue;
                if (not_a_number(mm) || std::isnan(mm)) {
                    // One missing term decides the entry, so the levels already summed are dropped
                    // and the rest are not read. The next column starts from zero again.
                    sum = missing();
                    break;
                }
                sum += kk * mm;
            }
            l[size_t(i) * size_t(p) + size_t(c)] = sum;
        }
    }
    return l;
}

// The LS-means rows of the statement's effect at its covariate values: with
// BYLEVEL the average design row of each level's observations (missing for
// a level without any), with OM weighted by the observed margins of the
// input data. Empty when the effect gives none or not one per level.
std::optional<fx::CoefRows> lse_level_rows(PelFitContext* ctx, const LseStatement& st, const std::vector<double>& factors,
                                           const fx::EffectColumnWeights& weights, int32_t p) {
    std::vector<double> counts;
    // The order of these tests matters: BYLEVEL switches the observed margins off, and the counts
    // are gathered only when OM is in force. If they cannot be had, a null pointer goes down in
    // place of the counts.
    const bool om = st.obs_margins && !st.bylevel && observed_column_counts(ctx, &counts);
    auto m = fx::lsmeans_coef_rows(*ctx->model, st.effect, factors, om ? &counts : nullptr, fx::host_message_sink(),
                                   &weights);
    // K is indexed by level and the caller reads p coefficients from each row, so a row count
    // other than the number of levels, or fewer than p columns, would misalign or overrun the
    // product. More columns than p are accepted, and the product does not read the extra ones.
    if (!m || m->rows != st.levels || m->columns < p) return std::nullopt;
    std::vector<double> level_rows;
    // The by-level averages replace the coefficients only when they fill exactly the same rows by
    // columns. Otherwise the rows computed above stay in use, so the shape checked above still
    // holds.
    if (st.bylevel && by_level_rows(ctx, st.effect, m->columns, &level_rows) && level_rows.size() == m->data.size())
        m->data = std::move(level_rows);
    return m;
}

// Call-wide column decisions.
struct LseColumns {
    // Gathered over the valid statements before the first table is opened, because some columns of
    // one statement's table depend on what the other statements ask for.
    bool tails = false, cl = false, ilink = false, exp = false, adjusted = false, at = false;
    bool margins = false, bylevel = false;  // some statement has BYLEVEL or OM; some has BYLEVEL
    std::string margins_name;               // the input data set, for statements with either
    int32_t margins_width = 8;
    int32_t cov = 0, corr = 0;  // largest row counts among COV and CORR statements
    // Widths start at 1 so that a text column has room even when every label is empty; they then
    // grow to the longest text among the valid statements.
    int32_t label_width = 1, joint_label_width = 1, effect_width = 1;
};

// The cells behind one output row. The table columns are given the addresses of these fields, so
// the object must stay in place and its vectors must have their final size before the columns are
// added. Each row is then written into the same fields and emitted.
struct LseRow {
    int32_t statement = 0;
    double est = 0, se = 0, df = 0, t = 0, prob = 0, adjp = 0, alpha = 0, lower = 0, upper = 0;
    double adj_lower = 0, adj_upper = 0, mu = 0, mu_se = 0, mu_lower = 0, mu_upper = 0;
    double adj_mu_lower = 0, adj_mu_upper = 0, exp_est = 0, exp_lower = 0, exp_upper = 0;
    double exp_adj_lower = 0, exp_adj_upper = 0;
    std::vector<double> cov, corr, at;
    // Five characters are shown; the sixth byte stays zero and ends the text.
    char tails[6] = {};
    // Null when no statement of the call needs the column, and the null also tells the column
    // builder to leave it out. The function that owns the row allocates both buffers and releases
    // them after closing the table.
    char* margins = nullptr;  // the Margins and ByLevel cells
    char* bylevel = nullptr;
};

// The Margins and ByLevel cells of a statement's rows.
void put_margin_cells(const LseStatement& st, const LseColumns& cols, LseRow& row) {
    if (row.margins != nullptr) {
        // A statement with neither BYLEVEL nor OM can still have this column because of another
        // statement, and then shows \"Balanced\". That word has eight characters, which is why the
        // column width starts at 8.
        const std::string text = st.bylevel || st.obs_margins ? cols.margins_name : std::string("Balanced");
        put_text(row.margins, cols.margins_width, text.data(), int32_t(text.size()));
    }
    if (row.bylevel != nullptr) put_text(row.bylevel, 8, st.bylevel ? "Yes" : "No", st.bylevel ? 3 : 2);
}

// The ELSM coefficient table: one row per level, the divided K rows.
void lse_elsm_table(PelFitContext* ctx, const LseStatement& st, int32_t lmatrix, int32_t effect_width) {
    const fx::ModelDesc& md = *ctx->model;
    const fx::EffectEntry& e = md.effects[size_t(st.effect)];
    OutputTableContext* out = ctx->output;
    PelLabelArea* a = label_area(ctx);
    LevelColumns lv;
    const int32_t classes = int32_t(md.class_vars.size());
    // One slot per class variable of the model, but a buffer only for those in this effect. A null
    // cell marks a variable that takes no part, and both the column loop and the release at the
    // end test for it.
    lv.cells.assign(size_t(classes), nullptr);
    lv.widths.assign(size_t(classes), 0);
    for (int32_t c : e.class_vars) {
        if (c < 0 || c >= classes) continue;
        // A width of at least 1 keeps the buffer and the column usable when the stored label width
        // is 0.
        lv.widths[size_t(c)] = std::max(a->width_fixed[c], 1);
        lv.cells[size_t(c)] = text_buffer(ctx, lv.widths[size_t(c)]);
    }
    char* effect_cell = text_buffer(ctx, effect_width);
    // The column needs the address of an integer, so the number passed by value is held in a local
    // that lives until the table is closed.
    int32_t lm = lmatrix;
    std::vector<double> row(size_t(st.rows));
    tbl_new_table(out, nullptr, 617, "Coef", 0);
    tbl_add_int_column(out, &lm, 467, "LMatrix");
    tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
    for (int32_t c = 0; c < classes; ++c) {
        if (lv.cells[size_t(c)] == nullptr) continue;
        const std::string& name = md.class_vars[size_t(c)].name;
        tbl_add_text_column_titled(out, lv.widths[size_t(c)], lv.cells[size_t(c)], name.data(), int32_t(name.size()),
                                   name.c_str());
    }
    // Adds the coefficient columns over the cells of `row`, one cell per K row. The vector must
    // not be resized after this.
    end_coef_columns(out, row);
    for (int32_t lev = 0; lev < st.levels; ++lev) {
        put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
        copy_levels(ctx, e, st.effect, lev, lv.cells, lv.widths);
        for (int32_t r = 0; r < st.rows; ++r) {
            // The table is K turned on its side: the output row is the level and the columns are
            // the statement's rows. With two K rows over three levels it has three output rows
            // with two coefficients each.
            const double kk = st.k[size_t(r) * size_t(st.levels) + size_t(lev)];
            // Dividing the coefficients can leave rounding residue where a zero is meant, so
            // magnitudes below 1e-12 are shown as 0: 3e-17 prints as 0, while 1e-6 is kept.
            row[size_t(r)] = std::fabs(kk) < 1e-12 ? 0.0 : kk;
        }
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    for (char* c : lv.cells)
        if (c != nullptr) release_block(c);
    release_block(effect_cell);
}

// The joint test of one statement: F (and chi-square) of its rows, and the
// chi-bar-square test of a one-sided or bounded alternative.
void lse_joint_table(PelFitContext* ctx, const FitView& v, const LseStatement& st, const std::vector<double>& l,
                     const std::vector<int32_t>& flags, double df, const LseColumns& cols, double f_scale = 1) {
    const fx::EffectEntry& e = ctx->model->effects[size_t(st.effect)];
    const std::vector<double> bounds = slot_list(st.node, kLseBounds);
    // The presence of the bounds option is tested, not its contents, so an empty list still brings
    // the two chi-bar-square columns, with unbounded limits. A one-sided statement gets them as
    // well.
    const bool chibar = ls::options::slot_of(st.node, kLseBounds) != nullptr || st.tails != 0;
    double num_df = missing(), den_df = missing(), chi = missing(), f = missing(), p_chi = missing(),
           p_f = missing(), chibar_sq = missing(), p_chibar = missing();
    // One non-estimable row rules out the joint test as a whole. The table is still written, with
    // its statistics left missing.
    const bool estimable = std::none_of(flags.begin(), flags.end(), [](int32_t x) { return x != 0; });
    if (estimable) {
        const JointTest j = joint_test(v, l, st.rows, df, f_scale);
        num_df = st.rows;
        den_df = j.den_df;
        f = j.f;
        chi = j.chi;
        p_f = j.p_f;
        p_chi = j.p_chi;
        if (chibar) {
            std::vector<double> est, cov;
            rows_estimates(v, l, st.rows, flags, &est, &cov);
            // Every row starts unbounded on both sides; the branches below narrow only the sides
            // they have a value for.
            std::vector<double> lo(size_t(st.rows), -kLargest), hi(size_t(st.rows), kLargest);
            if (st.tails != 0) {
                if (!bounds.empty()) hostIssueMessage(kCataloguePeltrax, kMsgLseBoundsIgnored);
                // A lower-tailed statement caps each row at 0 from above and an upper-tailed one
                // from below, so tails < 0 gives the range from -kLargest to 0. The direction
                // applies to all rows and takes the place of any bounds list, hence the message.
                for (int32_t i = 0; i < st.rows; ++i) (st.tails < 0 ? hi : lo)[size_t(i)] = 0;
            } else {
                // Bounds are matched to rows by position. Rows beyond the end of the list stay
                // unbounded and surplus bounds are not read; a missing bound leaves its row
                // unbounded too.
                for (size_t i = 0; i < std::min(bounds.size(), size_t(st.rows)); ++i) {
                    const double b = bounds[i];
                    if (not_a_number(b) || std::isnan(b)) continue;
                    // A single number gives an interval that has 0 at one end: 2 gives 0 to 2,
                    // -1.5 gives -1.5 to 0, and 0 pins the row to 0.
                    lo[i] = b > 0 ? 0 : b;
                    hi[i] = b > 0 ? b : 0;
                }
            }
            ls::ChibarRequest rq;
            rq.estimates = est.data();
            rq.covariance = cov.data();
            rq.lower = lo.data();
            rq.upper = hi.data();
            rq.tolerance = st.singular;
            rq.alpha = st.alpha;
            double x = 0;
            // These three settings are taken from the statement only when present and positive;
            // otherwise the defaults 0.001, 0.005 and 0 apply. The && order keeps x from being
            // looked at unless the slot was found.
            rq.epsilon = slot_value(st.node, kLseJointEps, &x) && x > 0 ? x : 0.001;
            rq.accuracy = slot_value(st.node, kLseJointAcc, &x) && x > 0 ? x : 0.005;
            rq.sample_size = slot_value(st.node, kLseJointNsamp, &x) && x > 0 ? x : 0;
            rq.seed = ctx->seed;
            rq.dimension = st.rows;
            const int chibar_status = ls::simulate_lsmestimate_p(&rq);
            // Status 0 is the only one whose statistic and p-value are used. Status 3 adds a
            // message, and with it or any other status both cells stay missing.
            if (chibar_status == 0) {
                chibar_sq = rq.statistic;
                p_chibar = rq.p_value;
            } else if (chibar_status == 3) {
                hostIssueMessage(kCataloguePeltrax, kMsgLseNoDeviates);
            }
            // The seed is taken from the context before the simulation and put back after it,
            // whatever the status, so that the next user of random numbers goes on from where this
            // one ended. Results therefore depend on the order of the statements.
            ctx->seed = rq.seed;
        }
    }
    OutputTableContext* out = ctx->output;
    char* effect_cell = text_buffer(ctx, cols.effect_width);
    char* label = text_buffer(ctx, cols.joint_label_width);
    put_text(effect_cell, cols.effect_width, e.name.data(), int32_t(e.name.size()));
    put_text(label, cols.joint_label_width, st.joint_label.c_str(), int32_t(st.joint_label.size()));
    tbl_new_table(out, nullptr, 623, "LSMFTest", 0);
    // Both the Effect and the Label columns are in the data, but only one is marked for printing:
    // the label when the statement has a joint label, the effect name when it has none.
    tbl_set_int_attr(out, "printeffect", st.joint_label.empty() ? 1 : 0);
    tbl_set_int_attr(out, "printlabel", st.joint_label.empty() ? 0 : 1);
    tbl_add_text_column(out, cols.effect_width, effect_cell, 236, "Effect");
    tbl_add_text_column(out, cols.joint_label_width, label, 201, "Label");
    tbl_add_num_column(out, &num_df, 482, "NumDF");
    tbl_add_num_column(out, &den_df, 483, "DenDF");
    // The chi-square columns depend on this statement's own option. The values are computed either
    // way, so leaving the columns out changes nothing else.
    if (st.chisq) tbl_add_num_column(out, &chi, 484, "ChiSq");
    tbl_add_num_column(out, &f, 485, "FValue");
    if (st.chisq) tbl_add_num_column(out, &p_chi, 486, "ProbChiSq");
    tbl_add_num_column(out, &p_f, 487, "ProbF");
    if (chibar) {
        tbl_add_num_column(out, &chibar_sq, 1952, "ChibarSq");
        tbl_add_num_column(out, &p_chibar, 1953, "ProbChibarSq");
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.LSMFTest");
    tbl_emit_row(out);
    tbl_close_table(out);
    release_block(effect_cell);
    release_block(label);
}

// The statement's step-down, none when it is not stepped down.
StepDown lse_stepdown(const LseStatement& st) { return st.stepdown ? read_stepdown(st.node, st.cl) : StepDown{}; }

// The second title line of an adjusted statement's LSMEstimates table: the
// adjustment `method`; none for an unadjusted one.
std::string lse_adjusted_title(const LseStatement& st, const std::string& method) {
    if (!st.adjusted) return {};
    return adjusted_title(st.stepdown && st.cl ? kMsgMultiplicityStepdownTitle : kMsgMultiplicityTitle, method);
}

// The columns of the LSMEstimates table from Statement to the exponentiated
// limits, over the cells of `row`. The rows of a multinomial response have
// no AT covariates, tails or adjusted limits of the mean and exponentiated
// scales; `level`, where given, is their response-level column.
void lse_estimate_columns(OutputTableContext* out, const fx::ModelDesc& md, const LseStatement& st,
                          const LseColumns& cols, LseRow& row, int32_t* ordinal, char* effect_cell, char* label,
                          char* adj_cell, int32_t adj_width, bool multinomial, ResponseLevelColumn* level) {
    // Two kinds of condition decide the columns. Margins, ByLevel, the AT covariates and Tails
    // follow the whole call, so that its tables line up; the adjustment, limits, mean and
    // exponentiated columns follow this statement. The order of the calls is the order of the
    // columns.
    tbl_new_table(out, nullptr, 610, "LSMEstimates", 0);
    tbl_add_int_column(out, ordinal, 612, "Statement");
    tbl_add_text_column(out, cols.effect_width, effect_cell, 236, "Effect");
    if (level != nullptr) level->add(out);
    tbl_add_text_column(out, cols.label_width, label, 201, "Label");
    if (row.margins != nullptr) tbl_add_text_column(out, cols.margins_width, row.margins, 661, "Margins");
    if (row.bylevel != nullptr) tbl_add_text_column(out, 8, row.bylevel, 673, "ByLevel");
    // One column per continuous variable of the model, whether or not it is in the effect.
    // `row.at` must already have an entry for each of them, since the address of each entry is
    // taken here.
    if (!multinomial && cols.at)
        for (size_t c = 0; c < md.cont_vars.size(); ++c)
            tbl_add_num_column_titled(out, &row.at[c], md.cont_vars[c].name.data(),
                                      int32_t(md.cont_vars[c].name.size()), md.cont_vars[c].name.c_str(), "AtVar");
    tbl_add_num_column(out, &row.est, 237, "Estimate");
    tbl_add_num_column(out, &row.se, 238, "StdErr");
    tbl_add_num_column(out, &row.df, 239, "DF");
    tbl_add_num_column(out, &row.t, 240, "tValue");
    if (!multinomial && cols.tails) tbl_add_text_column(out, 5, row.tails, 674, "Tails");
    // The column name stays the same while the heading follows the direction: 250 for a lower
    // tail, 251 for an upper one and 241 for a two-sided test.
    tbl_add_num_column(out, &row.prob, st.tails < 0 ? 250 : st.tails > 0 ? 251 : 241, "Probt");
    if (st.adjusted) {
        tbl_add_text_column(out, adj_width, adj_cell, 668, "Adjustment");
        tbl_add_num_column(out, &row.adjp, 670, "Adjp");
    }
    if (st.cl) {
        add_limit_columns(out, &row.alpha, &row.lower, &row.upper);
        if (st.adjusted) {
            tbl_add_num_column(out, &row.adj_lower, 671, "AdjLower");
            tbl_add_num_column(out, &row.adj_upper, 672, "AdjUpper");
        }
    }
    if (st.ilink) {
        tbl_add_num_column(out, &row.mu, 682, "Mu");
        tbl_add_num_column(out, &row.mu_se, 683, "StdErrMu");
        if (st.cl) {
            tbl_add_num_column(out, &row.mu_lower, 684, "LowerMu");
            tbl_add_num_column(out, &row.mu_upper, 685, "UpperMu");
            // Another statement's adjustment gives an unadjusted one these
            // columns, not applicable, in its data only.
            if (!multinomial && cols.adjusted) {
                tbl_add_num_column_shown(out, &row.adj_mu_lower, 614, "AdjLowerMu", st.adjusted);
                tbl_add_num_column_shown(out, &row.adj_mu_upper, 615, "AdjUpperMu", st.adjusted);
            }
        }
    }
    if (st.exp) {
        tbl_add_num_column(out, &row.exp_est, 970, "ExpEstimate");
        if (st.cl) {
            tbl_add_num_column(out, &row.exp_lower, 971, "ExpLower");
            tbl_add_num_column(out, &row.exp_upper, 972, "ExpUpper");
            if (!multinomial && st.adjusted) {
                tbl_add_num_column(out, &row.exp_adj_lower, 973, "ExpAdjLower");
                tbl_add_num_column(out, &row.exp_adj_upper, 974, "ExpAdjUpper");
            }
        }
    }
}

// The estimate, its standard error, df, t, p and (with CL) limits of one row;
// an infinite df shows as such.
void put_row_statistics(LseRow& row, const PelLCombRecord& r, double df, bool cl) {
    row.est = r.estimate;
    row.se = number_or_missing(r.std_err);
    // The df is shown as plus infinity instead of being blanked like the other statistics, because
    // a df that is not a number stands for the limiting distribution here, not for a failed
    // computation.
    row.df = not_a_number(df) ? special_missing(kMissingPlusInfinity) : df;
    row.t = number_or_missing(r.stat);
    row.prob = number_or_missing(r.p_value);
    if (cl) {
        // Without CL the limits are not touched and keep the missing values the caller has set for
        // the row.
        row.lower = r.lower;
        row.upper = r.upper;
    }
}

// One statement's LSMEstimates table (and its ELSM and joint tables).
void lse_statement_tables(PelFitContext* ctx, const FitView& v, const LseStatement& st, const LseColumns& cols,
                          int32_t* lmatrix) {
    const fx::ModelDesc& md = *ctx->model;
    const fx::EffectEntry& e = md.effects[size_t(st.effect)];
    const int32_t p = v.p;
    std::vector<double> covariates;
    const std::vector<double> factors = lse_effect_values(ctx, st, &covariates);
    const fx::EffectColumnWeights weights = constructed_weights(ctx, &covariates);
    // Without usable level rows there is nothing to multiply K by, so the statement ends here
    // before any table has been opened or buffer allocated.
    const auto m = lse_level_rows(ctx, st, factors, weights, p);
    if (!m) return;
    std::vector<double> l = lse_rows_over_columns(st, *m, p);
    const int32_t k = st.rows;
    std::vector<bool> has_missing(static_cast<size_t>(k));
    bool any_missing = false;
    for (int32_t i = 0; i < k; ++i) any_missing = any_missing || (has_missing[size_t(i)] = row_has_missing(l, i, p));
    // Rows with a missing coefficient are not estimable; the others as the
    // fit's column dependencies say.
    std::vector<double> checked = l;
    // The estimability check needs plain numbers, so it gets a copy with zeros for the missing
    // entries. `l` itself keeps them for the coefficient table and the row tests.
    for (double& x : checked)
        if (not_a_number(x)) x = 0;
    std::vector<int32_t> flags = estimability(v, checked, k, st.singular);
    for (int32_t i = 0; i < k; ++i)
        if (has_missing[size_t(i)]) flags[size_t(i)] = 1;
    // A tolerance of zero or below counts as not set and is replaced by 1e-12.
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const std::vector<double> cov = st.cov ? lse_row_covariance(v, l, k, has_missing, false, tol) : std::vector<double>();
    const std::vector<double> corr = st.corr ? lse_row_covariance(v, l, k, has_missing, true, tol) : std::vector<double>();
    // The title gives the covariate values of the statement's own AT, or
    // when another statement of the step has AT (and no effect has
    // constructed variables) the default values this one uses, so that the
    // tables of the step read alike.
    if (st.e)
        coef_rows_table(ctx, kMsgLseCoefTitle, st.effect, l, st.rows, p, covariates,
                        st.at || (cols.at && !models_have_constructed_effects(ctx)));
    // The counter is raised before use and belongs to the caller, so the next ELSM table of the
    // call takes the following number.
    if (st.elsm) lse_elsm_table(ctx, st, ++*lmatrix, cols.effect_width);

    // Under DDFM=SATTERTHWAITE or KENWARDROGER the effect's df are those of
    // its own test, each row takes its own and the joint test its own (with
    // the Kenward-Roger scale of its F); DF= stands.
    double df = statement_df(v, st.df_given, st.df, st.effect);
    // The df are settled in order: a DF= value stands, otherwise the effect's own df where the
    // method supplies one, otherwise what statement_df gave. `own` is only a landing place and is
    // read just after a call has succeeded.
    double own = 0;
    if (!st.df_given && pl_effect_own_df(ctx, st.effect, &own)) df = own;
    // Every row starts with the effect's df; a row replaces it only when it is estimable and a df
    // of its own can be computed.
    std::vector<double> row_own(size_t(k), df);
    if (!st.df_given)
        for (int32_t i = 0; i < k; ++i)
            if (!has_missing[size_t(i)] && !flags[size_t(i)] && pl_fixed_row_df(ctx, l.data() + size_t(i) * size_t(p), &own))
                row_own[size_t(i)] = own;
    // The compacted rows (no missing coefficient) and their adjustment.
    std::vector<double> compact;
    std::vector<int32_t> compact_flags;
    int32_t n = 0;
    for (int32_t i = 0; i < k; ++i) {
        // Rows with a missing coefficient cannot enter the adjustment, so the rest are packed
        // together. With three rows and the second left out, compacted rows 0 and 1 are statement
        // rows 0 and 2. Non-estimable rows without a missing coefficient stay in and carry their
        // flag.
        if (has_missing[size_t(i)]) continue;
        compact.insert(compact.end(), l.begin() + int64_t(i) * p, l.begin() + int64_t(i + 1) * p);
        compact_flags.push_back(flags[size_t(i)]);
        ++n;
    }
    Adjusted adj;
    if (st.adjusted && n > 0) {
        std::vector<double> est, rc;
        rows_estimates(v, compact, n, compact_flags, &est, &rc);
        // The side names the limit that is kept: a lower-tailed test has a finite upper limit and
        // an upper-tailed one a finite lower limit. The limits written further down follow the
        // same rule.
        const char sides = st.tails == 0 ? kSidesBoth : st.tails < 0 ? kSidesUpperLimit : kSidesLowerLimit;
        // ADJDFE=ROW: each row's own df (the effect's where it has none).
        std::vector<double> row_dfs;
        // Built in the order of the compacted rows, skipping the same ones, so that entry and row
        // agree. An infinite df is passed on as an ordinary missing value. Without the ROW option
        // the loop does not run and a null pointer is passed.
        for (int32_t i = 0; st.row_df && i < k; ++i)
            if (!has_missing[size_t(i)])
                row_dfs.push_back(not_a_number(row_own[size_t(i)]) ? numeric::ordinary_missing() : row_own[size_t(i)]);
        adj = run_adjustment(ctx, st.adjust, kCompareEstimates, 0, sides, compact, n, p, est, rc, df, st.alpha, n,
                             st.node, lse_stepdown(st), st.row_df ? row_dfs.data() : nullptr);
    }
    std::string adjustment = st.adjusted ? adj.name : std::string();

    // The table.
    OutputTableContext* out = ctx->output;
    LseRow row;
    int32_t ordinal = st.ordinal;
    char* effect_cell = text_buffer(ctx, cols.effect_width);
    char* label = text_buffer(ctx, cols.label_width);
    // Allocated before the columns are added, because the column builder decides by these pointers
    // whether Margins and ByLevel exist.
    row.margins = cols.margins ? text_buffer(ctx, cols.margins_width) : nullptr;
    row.bylevel = cols.bylevel ? text_buffer(ctx, 8) : nullptr;
    const int32_t adj_width = std::max(1, int32_t(adjustment.size()));
    char* adj_cell = text_buffer(ctx, adj_width);
    // Sized for the widest COV statement of the call and never empty. The sizes must be final
    // here, as the addresses of the elements are handed to the columns below.
    row.cov.assign(size_t(std::max(cols.cov, 1)), 0.0);
    row.corr.assign(size_t(std::max(cols.corr, 1)), 0.0);
    row.at.assign(md.cont_vars.size(), 0.0);
    lse_estimate_columns(out, md, st, cols, row, &ordinal, effect_cell, label, adj_cell, adj_width, false, nullptr);
    char col_name[24];
    // The number of columns comes from the largest COV statement, not from this one: if the
    // statements have two and four rows, both tables get Cov1 to Cov4. A statement without COV
    // gets none.
    for (int32_t c = 0; c < (st.cov ? cols.cov : 0); ++c) {
        std::snprintf(col_name, sizeof col_name, "Cov%d", c + 1);
        tbl_add_num_column_templated(out, &row.cov[size_t(c)], 680, c + 1, col_name, "Cov");
    }
    for (int32_t c = 0; c < (st.corr ? cols.corr : 0); ++c) {
        std::snprintf(col_name, sizeof col_name, "Corr%d", c + 1);
        tbl_add_num_column_templated(out, &row.corr[size_t(c)], 681, c + 1, col_name, "Corr");
    }
    tbl_set_int_attr(out, "printatvar", st.at ? 1 : 0);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.LSMEstimates");

    int32_t j = 0;  // index among the rows without a missing coefficient
    for (int32_t i = 0; i < k; ++i) {
        put_text(effect_cell, cols.effect_width, e.name.data(), int32_t(e.name.size()));
        put_text(label, cols.label_width, st.labels[size_t(i)].c_str(), int32_t(st.labels[size_t(i)].size()));
        put_margin_cells(st, cols, row);
        put_text(adj_cell, adj_width, adjustment.c_str(), int32_t(adjustment.size()));
        // Exactly five characters are copied, the width of the column, which is why \"Both \"
        // carries a trailing blank.
        std::memcpy(row.tails, st.tails == 0 ? "Both " : st.tails < 0 ? "Lower" : "Upper", 5);
        row.alpha = st.alpha;
        // The same cells serve every row, so they are cleared first. Without this a non-estimable
        // row would repeat the numbers of the row before it.
        row.est = row.se = row.df = row.t = row.prob = row.lower = row.upper = missing();
        row.mu = row.mu_se = row.mu_lower = row.mu_upper = missing();
        row.adjp = row.adj_lower = row.adj_upper = row.adj_mu_lower = row.adj_mu_upper = missing();
        row.exp_est = row.exp_lower = row.exp_upper = row.exp_adj_lower = row.exp_adj_upper = missing();
        // Marks the adjusted mean limits as not applicable rather than missing when only another
        // statement asked for an adjustment. These columns exist in this table just for the common
        // layout.
        if (!st.adjusted && cols.adjusted) row.adj_mu_lower = row.adj_mu_upper = special_missing(kMissingNotApplicable);
        // Without AT of its own a BYLEVEL row shows each covariate's own
        // coefficient.
        for (size_t c = 0; c < row.at.size(); ++c) {
            const int32_t col = st.bylevel && !st.at ? covariate_column(md, c) : -1;
            // Three cases: the statement's covariate value when it has its own AT or no BYLEVEL;
            // otherwise the row's L coefficient in the covariate's column; and missing when the
            // covariate has no such column among the first p.
            row.at[c] = !st.bylevel || st.at ? covariates[c]
                        : col >= 0 && col < p    ? l[size_t(i) * size_t(p) + size_t(col)]
                                                 : missing();
        }
        lse_cov_row(int32_t(row.cov.size()), row.cov.data(), cov, st.cov, k, i, flags);
        lse_cov_row(int32_t(row.corr.size()), row.corr.data(), corr, st.corr, k, i, flags);
        // A non-estimable row keeps the missing values set above but is still emitted, so the
        // table has one line for each row of the statement.
        if (!flags[size_t(i)]) {
            std::vector<double> eo, vo;
            const double rdf = row_own[size_t(i)];
            const PelLCombRecord r =
                row_record(v, l.data() + size_t(i) * size_t(p), 1, rdf, st.alpha, st.cl, st.tails, &eo, &vo);
            put_row_statistics(row, r, rdf, st.cl);
            if (st.ilink) {
                const LinkEstimateRow mr = mean_scale(ctx, r, st.cl);
                row.mu = mr.mean;
                row.mu_se = mr.mean_std_error;
                if (st.cl) {
                    row.mu_lower = mr.mean_lower;
                    row.mu_upper = mr.mean_upper;
                }
            }
            if (adj.done && !has_missing[size_t(i)]) {
                // Adjusted results are indexed by compacted position, hence j and not i.
                row.adjp = adj.p[size_t(j)];
                if (st.cl && !not_a_number(row.se) && std::isfinite(adj.critical(size_t(j)))) {
                    // The half-width is the critical value times the standard error. With an
                    // estimate of 2, a standard error of 0.5 and a critical value of 2.4 it is
                    // 1.2, giving 0.8 to 3.2; a lower-tailed statement keeps 3.2 and shows minus
                    // infinity below.
                    const double h = adj.critical(size_t(j)) * row.se;
                    row.adj_lower = st.tails < 0 ? special_missing(kMissingMinusInfinity) : row.est - h;
                    row.adj_upper = st.tails > 0 ? special_missing(kMissingPlusInfinity) : row.est + h;
                    // This must follow the two assignments above, since the limits on the mean
                    // scale are derived from the adjusted limits just stored.
                    if (st.ilink)
                        std::tie(row.adj_mu_lower, row.adj_mu_upper) =
                            adjusted_mean_limits(ctx, r, row.adj_lower, row.adj_upper, st.tails);
                }
            }
            // Comes last because it transforms the estimate and the limits already in the row, the
            // adjusted ones included.
            if (st.exp) {
                row.exp_est = exp_column(row.est);
                if (st.cl) {
                    row.exp_lower = exp_limit(row.lower);
                    row.exp_upper = exp_limit(row.upper);
                    row.exp_adj_lower = exp_limit(row.adj_lower);
                    row.exp_adj_upper = exp_limit(row.adj_upper);
                }
            }
        }
        tbl_emit_row(out);
        // Moves on only past rows that were in the compacted set, and stops at its last index:
        // with n = 3, j goes 0, 1, 2 and stays at 2.
        if (!has_missing[size_t(i)] && j + 1 < std::max(n, 1)) ++j;
    }
    // The buffers are released only after the table is closed, because its columns point into
    // them.
    close_adjusted_table(out, lse_adjusted_title(st, adjustment));
    release_block(effect_cell);
    release_block(label);
    release_block(adj_cell);
    if (row.margins != nullptr) release_block(row.margins);
    if (row.bylevel != nullptr) release_block(row.bylevel);
    if (any_missing)
        hostIssueMessage(kCataloguePeltrax, kMsgLseMissingCoefs, int32_t(e.name.size()), e.name.c_str(), "LSMESTIMATE");
    if (st.joint) {
        double joint_df = df, scale = 1;
        std::vector<double> phi_a;
        const bool estimable = std::none_of(flags.begin(), flags.end(), [](int32_t x) { return x != 0; });
        // The Satterthwaite df are tried first and Kenward-Roger only if those are not available;
        // the first success ends the chain. When both fail, the df and scale are set again in case
        // a failed call has written to them.
        if (!st.df_given && estimable && !any_missing &&
            !pl_fixed_rows_satterthwaite(ctx, l.data(), k, &joint_df) &&
            !pl_fixed_rows_kenward_roger(ctx, l.data(), k, &joint_df, &scale, &phi_a)) {
            joint_df = df;
            scale = 1;
        }
        lse_joint_table(ctx, v, st, l, flags, joint_df, cols, scale);
    }
}

// The requests of an LSMESTIMATE statement that a multinomial response
// does not serve: the joint test, COV, CORR, E and ELSM.
bool multinomial_lsmestimate_ignores(const LseStatement& st) {
    // Asked once over all statements by the caller, which then issues a single message. The
    // statements themselves still run and simply leave these requests out.
    return st.joint || st.cov || st.corr || st.e || st.elsm;
}

// LSMESTIMATE on a multinomial response: the statement's rows over the
// LS-means of its effect, formed over the design columns of one response
// function and laid over each (cumulative links: per cut-point, or once when
// no row reaches the intercept, as for differences of LS-means;
// generalized logits: per logit), function by function with the
// response-level column. ILINK: the cumulative probability through the
// link, or the logit's category probability from every logit (softmax)
// with its delta-method error; EXP the exponentiated columns.
void multinomial_lsmestimate(PelFitContext* ctx, const FitView& v, const MultinomialLayout& mn,
                             const LseStatement& st, const LseColumns& cols) {
    const fx::ModelDesc& md = *ctx->model;
    const fx::EffectEntry& e = md.effects[size_t(st.effect)];
    // Two widths are in play: p counts the design columns of one response function, w the
    // parameters of the whole model. `l` has rows of length p, `rows` below has rows of length w,
    // and mixing the two would read the wrong coefficients.
    const int32_t p = mn.design_p, w = v.p, k = st.rows;
    std::vector<double> covariates;
    const std::vector<double> factors = lse_effect_values(ctx, st, &covariates);
    const fx::EffectColumnWeights weights = constructed_weights(ctx, &covariates);
    const auto m = lse_level_rows(ctx, st, factors, weights, p);
    if (!m) return;
    std::vector<double> l = lse_rows_over_columns(st, *m, p);
    // Rows with a missing coefficient are not estimable; the others as the
    // design's column dependencies say.
    std::vector<int32_t> design_flags(static_cast<size_t>(k), 0);
    std::vector<double> checked = l;
    for (double& x : checked)
        if (not_a_number(x) || std::isnan(x)) x = 0;
    design_flags = estimability(mn.design, checked, k, st.singular);
    bool intercept = false;
    for (int32_t i = 0; i < k; ++i) {
        if (row_has_missing(l, i, p)) design_flags[size_t(i)] = 1;
        // For a cumulative model this finds out whether some row has a non-zero coefficient at an
        // intercept. The K row (1, -1) over two levels with intercept coefficient 1 gives 1 - 1 =
        // 0 and does not reach it; (1, 0) gives 1 and does.
        for (const LayoutPosition& at : mn.positions)
            intercept = intercept || (at.level >= 0 && mn.cumulative && checked[size_t(i) * size_t(p) + size_t(at.column)] != 0);
    }
    // Without the intercept the cumulative functions would all give the same rows, so one block is
    // enough. With three functions and two rows, two lines are shown instead of six.
    const int32_t functions = mn.cumulative && !intercept ? 1 : mn.functions();
    // Rows are built for all functions even when one is shown. They lie function by function in
    // blocks of k.
    const std::vector<double> rows = function_rows(mn, checked, k);
    std::vector<int32_t> flags;
    // Estimability is a matter of the design, so the same k flags are repeated for each function,
    // and flag r belongs to row r of `rows`.
    for (int32_t f = 0; f < mn.functions(); ++f) flags.insert(flags.end(), design_flags.begin(), design_flags.end());
    double df = statement_df(v, st.df_given, st.df, st.effect);
    // ADJUST= over every row shown.
    const int32_t shown = functions * k;
    Adjusted adj;
    if (st.adjusted) {
        // The shown functions come first in `rows`, so a plain prefix of shown * w values picks
        // them out.
        const std::vector<double> shown_rows(rows.begin(), rows.begin() + int64_t(shown) * w);
        const std::vector<int32_t> shown_flags(flags.begin(), flags.begin() + shown);
        std::vector<double> est, rc;
        rows_estimates(v, shown_rows, shown, shown_flags, &est, &rc);
        const char sides = st.tails == 0 ? kSidesBoth : st.tails < 0 ? kSidesUpperLimit : kSidesLowerLimit;
        // Non-estimable rows are passed along with the others here, so adjusted results are
        // indexed directly by the shown row and need no separate counter.
        adj = run_adjustment(ctx, st.adjust, kCompareEstimates, 0, sides, shown_rows, shown, w, est, rc, df,
                             st.alpha, shown, st.node, lse_stepdown(st));
    }
    const int32_t adj_width = std::max(1, int32_t(adj.name.size()));

    OutputTableContext* out = ctx->output;
    LseRow row;
    int32_t ordinal = st.ordinal;
    char* effect_cell = text_buffer(ctx, cols.effect_width);
    char* label = text_buffer(ctx, cols.label_width);
    row.margins = cols.margins ? text_buffer(ctx, cols.margins_width) : nullptr;
    row.bylevel = cols.bylevel ? text_buffer(ctx, 8) : nullptr;
    char* adj_cell = text_buffer(ctx, adj_width);
    put_text(adj_cell, adj_width, adj.name.data(), int32_t(adj.name.size()));
    ResponseLevelColumn level(ctx);
    // The response level is shown when lines differ by function, that is for generalized logits or
    // when the intercept is reached. Otherwise the single block stands for every cut-point and a
    // level would mislead.
    const bool with_level = !mn.cumulative || intercept;
    lse_estimate_columns(out, md, st, cols, row, &ordinal, effect_cell, label, adj_cell, adj_width, true,
                         with_level ? &level : nullptr);
    tbl_set_int_attr(out, "printeffect", 0);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.LSMEstimates");
    // The effect name, margins and adjustment texts are the same on every line, so they are
    // written once before the loop; only the level, label and statistics change.
    put_text(effect_cell, cols.effect_width, e.name.data(), int32_t(e.name.size()));
    put_margin_cells(st, cols, row);
    for (int32_t r = 0; r < shown; ++r) {
        const int32_t f = r / k, i = r % k;
        if (with_level) level.put(mn.function_level[size_t(f)]);
        const std::string& text = st.labels[size_t(i)];
        put_text(label, cols.label_width, text.data(), int32_t(text.size()));
        row.alpha = st.alpha;
        row.est = row.se = row.df = row.t = row.prob = row.lower = row.upper = missing();
        row.adjp = row.adj_lower = row.adj_upper = missing();
        row.mu = row.mu_se = row.mu_lower = row.mu_upper = row.exp_est = row.exp_lower = row.exp_upper = missing();
        if (!flags[size_t(r)]) {
            std::vector<double> eo, vo;
            const PelLCombRecord rec =
                row_record(v, rows.data() + size_t(r) * size_t(w), 1, df, st.alpha, st.cl, st.tails, &eo, &vo);
            put_row_statistics(row, rec, df, st.cl);
            if (adj.done) {
                row.adjp = adj.p[size_t(r)];
                const double c = adj.critical(size_t(r));
                // Limits need CL, a usable standard error and a finite critical value. If one is
                // lacking, the adjusted p-value is still shown and the limits stay missing.
                if (st.cl && !not_a_number(row.se) && std::isfinite(c)) {
                    row.adj_lower = st.tails >= 0 ? row.est - c * row.se : special_missing(kMissingMinusInfinity);
                    row.adj_upper = st.tails <= 0 ? row.est + c * row.se : special_missing(kMissingPlusInfinity);
                }
            }
            // A cumulative function is turned into its mean from its own record alone. For
            // generalized logits the probability of one category depends on all the logits, so the
            // other branch passes the rows and flags of every function.
            if (st.ilink && mn.cumulative) {
                const LinkEstimateRow lm = mean_scale(ctx, rec, st.cl);
                row.mu = lm.mean;
                row.mu_se = lm.mean_std_error;
                row.mu_lower = st.cl ? lm.mean_lower : missing();
                row.mu_upper = st.cl ? lm.mean_upper : missing();
            } else if (st.ilink) {
                const CategoryMean cm = category_row_mean(v, rows, flags, mn.functions(), k, i, f, st.cl, st.alpha, df);
                row.mu = cm.mu;
                row.mu_se = cm.std_err;
                row.mu_lower = cm.lower;
                row.mu_upper = cm.upper;
            }
            if (st.exp) {
                row.exp_est = exp_column(row.est);
                // The open side is written directly: exponentiating minus infinity gives 0 for a
                // lower-tailed row, and the upper-tailed one shows plus infinity.
                row.exp_lower = st.tails < 0 ? 0.0 : exp_column(row.lower);
                row.exp_upper = st.tails > 0 ? special_missing(kMissingPlusInfinity) : exp_column(row.upper);
            }
        }
        tbl_emit_row(out);
    }
    close_adjusted_table(out, lse_adjusted_title(st, adj.name));
    release_block(effect_cell);
    release_block(label);
    release_block(adj_cell);
    if (row.margins != nullptr) release_block(row.margins);
    if (row.bylevel != nullptr) release_block(row.bylevel);
}

}  // namespace

int32_t lsmestimate_statements(PelFitContext* ctx) {
    FitView v;
    MultinomialLayout mn;
    // Leaves before the fit view is built when the step has no such statement, so these steps pay
    // nothing here.
    if (ctx->counts == nullptr || ctx->counts->lsmestimate == 0) return 0;
    // The response distribution chooses which view is built, and `v` is filled by either one. If
    // the view cannot be made no table is written; for a multinomial response the skipped
    // statement is reported.
    if (ctx->dist == kDistMultinomial ? !multinomial_view(ctx, &v, &mn) : !make_fit_view(ctx, &v)) {
        if (ctx->dist == kDistMultinomial) multinomial_skips(ctx, {"LSMESTIMATE"});
        return 0;
    }
    std::vector<LseStatement> stmts;
    int32_t ordinal = 0;
    // Shared by all the reads below, so that what one statement has already noted is known to the
    // next.
    bool noted_636 = false;
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEST", 6) != 0) continue;
        // The number goes up for each statement read, valid or not, so the Statement column keeps
        // the position in the step: if the second of three is invalid, the tables show 1 and 3.
        stmts.push_back(read_lsmestimate(ctx, n, ++ordinal, &noted_636));
    }
    LseColumns cols;
    PelLabelArea* a = label_area(ctx);
    // The label widths must be there before the ELSM tables read them; a zero total width shows
    // they have not been computed yet.
    if (a->effect_width_all == 0) label_column_widths(ctx);
    bool any_valid = false;
    for (const LseStatement& st : stmts) {
        // Invalid statements are left out of the widths and column decisions as well as the
        // output, so they cannot add columns to the tables of the others.
        if (!st.valid) continue;
        any_valid = true;
        cols.tails = cols.tails || abi::node_flag(st.node, kLseFlagLower) || abi::node_flag(st.node, kLseFlagUpper);
        cols.cl = cols.cl || st.cl;
        cols.ilink = cols.ilink || st.ilink;
        cols.exp = cols.exp || st.exp;
        cols.adjusted = cols.adjusted || st.adjusted;
        cols.at = cols.at || st.at;
        cols.margins = cols.margins || st.bylevel || st.obs_margins;
        cols.bylevel = cols.bylevel || st.bylevel;
        // Only statements that ask for the matrix count, so a long statement without COV does not
        // widen the tables of those with it.
        if (st.cov) cols.cov = std::max(cols.cov, st.rows);
        if (st.corr) cols.corr = std::max(cols.corr, st.rows);
        for (const std::string& l : st.labels) cols.label_width = std::max(cols.label_width, int32_t(l.size()));
        cols.joint_label_width = std::max(cols.joint_label_width, int32_t(st.joint_label.size()));
        cols.effect_width =
            std::max(cols.effect_width, int32_t(ctx->model->effects[size_t(st.effect)].name.size()));
    }
    if (!any_valid) return 0;
    if (cols.margins) {
        // Looked up only when some statement has BYLEVEL or OM, since no other case shows the
        // name. The width is raised if the name is longer than eight characters.
        cols.margins_name = fx::margins_data_set_name(ctx->input);
        cols.margins_width = std::max(cols.margins_width, int32_t(cols.margins_name.size()));
    }
    if (mn.on) {
        if (std::any_of(stmts.begin(), stmts.end(),
                        [](const LseStatement& st) { return st.valid && multinomial_lsmestimate_ignores(st); })) {
            hostIssueMessage(kCataloguePeltrax, kMsgMultinomialLsmestimate);
            lse_warn(ctx);
        }
        // The multinomial path returns right after this loop, so no statement is also sent through
        // the single-response tables below.
        for (const LseStatement& st : stmts)
            if (st.valid) multinomial_lsmestimate(ctx, v, mn, st, cols);
        return 0;
    }
    // The Coef tables number on from those of the tests of fixed effects.
    for (const LseStatement& st : stmts)
        if (st.valid) lse_statement_tables(ctx, v, st, cols, &ctx->lmatrix_number);
    return 0;
}

}  // namespace ovr::peltrax
