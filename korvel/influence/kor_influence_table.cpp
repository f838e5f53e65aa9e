// The Influence table: its columns for each kind of deletion, bound to the
// result row of the run; see kor_influence_internal.h.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/influence/kor_influence_internal.h"

namespace kinf {

namespace {

// Hands a status to check_host_status when it is negative; zero and positive values pass through
// silently.
void checked(int32_t status) {
    if (status < 0) check_host_status(HostStatus(status));
}

HostString* text_string(const std::string& s) { return hostString(s.data(), int64_t(s.size())); }

// A numeric column with a literal header, its own name and the family name
// of the template column it belongs to.
void literal_num_column(KorTable* t, double* buffer, const std::string& header, const std::string& name,
                        const char* template_column) {
    // Without a table, or without its object, no column is defined and no error is raised, so
    // callers need not test for it.
    if (!t || !t->object) return;
    OutputRequestArg args[] = {
        arg_int(kPropDataKind, kDataKindDouble), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
        arg_pointer(kPropLabel, kTagString, text_string(header)),
        arg_pointer(kPropName, kTagString, text_string(name)),
        arg_pointer(kPropTemplatePath, kTagString, text_string(template_column))};
    checked(obj_invoke(t->object, nullptr, kMethodDefineColumn, 5, args));
}

// Formats a catalogue message around one number. The buffer starts zeroed and the formatter is
// offered 63 of its 64 bytes. A count of zero or below gives an empty string.
std::string header_text(int32_t message, int32_t argument) {
    char buf[64] = {};
    const int32_t n = hostFormatMessage(buf, int32_t(sizeof buf) - 1, kCatalogueKorvel, message, argument);
    return std::string(buf, size_t(n > 0 ? n : 0));
}

}  // namespace

// Defines the columns in display order, then ends the column list and binds the template. Columns
// are given the addresses of fields in run->row and of buffers held by run and items, not values,
// so that storage must stay in place while the table is in use.
void influence_table(KorInfluenceRun* run, KorInfluenceLayout layout, const char* title) {
    KorFitContext* ctx = run->ctx;
    KorInfluenceSpec* items = run->items;
    KorTableWriter* w = ctx->table_writer;
    KorInfluenceResults& r = run->row;
    const bool profiled = run->fit.profiled;
    KorTable* t = kor_tbl_new_table(w, title, kMsgTitle, "Influence");
    run->table = t;
    const bool iter = run->iter > 0;
    // Refits go by profile_state being nonzero, other deletions by the profiled flag, so a refit
    // with state 0 has no RMSE column although its other deleted-variance statistics appear.
    const bool rmse_shown = iter ? run->fit.profile_state != 0 : profiled;
    // Both branches bind the same field; the estimation method decides only the header and the
    // column name.
    auto distance_column = [&] {
        if (run->fit.ml)
            kor_tbl_add_num_column(w, t, &r.likelihood_distance, kHdrLd, "LD");
        else
            kor_tbl_add_num_column(w, t, &r.likelihood_distance, kHdrRld, "RLD");
    };
    const bool full = iter || profiled;  // a deleted variance: the statistics that need it
    // The statistics of a deletion set (levels and tuples).
    auto set_columns = [&](int32_t rmse_header) {
        if (iter) kor_tbl_add_int_column(w, t, &r.iterations, kHdrIter, "Iter");
        kor_tbl_add_num_column(w, t, &r.press, kHdrPress, "PRESS");
        kor_tbl_add_num_column(w, t, &r.cook_d, kHdrCookD, "CookD");
        if (full) {
            kor_tbl_add_num_column(w, t, &r.mdffits, kHdrMdffits, "MDFFITS");
            kor_tbl_add_num_column(w, t, &r.cov_ratio, kHdrCovRatio, "CovRatio");
            kor_tbl_add_num_column(w, t, &r.cov_trace, kHdrCovTrace, "CovTrace");
        }
        if (iter) {
            kor_tbl_add_num_column(w, t, &r.cook_d_cp, kHdrCookDCp, "CookDCP");
            kor_tbl_add_num_column(w, t, &r.mdffits_cp, kHdrMdffitsCp, "MDFFITSCP");
            kor_tbl_add_num_column(w, t, &r.cov_ratio_cp, kHdrCovRatioCp, "CovRatioCP");
            kor_tbl_add_num_column(w, t, &r.cov_trace_cp, kHdrCovTraceCp, "CovTraceCP");
        }
        if (rmse_shown) kor_tbl_add_num_column(w, t, &r.rmse, rmse_header, "RMSE");
        if (full) distance_column();
    };
    // For example, with neither refits nor profiling a single deletion shows Index, Observed,
    // Predicted, Residual, Leverage, PRESSres, Student and CookD. Profiling adds RMSE, RStudent,
    // DFFITS, CovRatio and the distance; refits also add Iter and the two CP columns.
    if (layout == KorInfluenceLayout::Single) {
        kor_tbl_add_int_column(w, t, &r.obs_index, items->ds_numbering ? kHdrObsNumber : kHdrIndex, "Index");
        if (iter) kor_tbl_add_int_column(w, t, &r.iterations, kHdrIter, "Iter");
        kor_tbl_add_num_column(w, t, &r.observed, kHdrObserved, "Observed");
        kor_tbl_add_num_column(w, t, &r.predicted, kHdrPredicted, "Predicted");
        kor_tbl_add_num_column(w, t, &r.residual, kHdrResidual, "Residual");
        kor_tbl_add_num_column(w, t, &r.leverage, kHdrLeverage, "Leverage");
        kor_tbl_add_num_column(w, t, &r.press_residual, kHdrPressRes, "PRESSres");
        kor_tbl_add_num_column(w, t, &r.student, kHdrStudent, "Student");
        if (rmse_shown) kor_tbl_add_num_column(w, t, &r.rmse, kHdrRmse, "RMSE");
        if (full) kor_tbl_add_num_column(w, t, &r.rstudent, kHdrRStudent, "RStudent");
        kor_tbl_add_num_column(w, t, &r.cook_d, kHdrCookD, "CookD");
        if (full) {
            kor_tbl_add_num_column(w, t, &r.dffits, kHdrDffits, "DFFITS");
            kor_tbl_add_num_column(w, t, &r.cov_ratio, kHdrCovRatio, "CovRatio");
        }
        if (iter) {
            kor_tbl_add_num_column(w, t, &r.cook_d_cp, kHdrCookDCp, "CookDCP");
            kor_tbl_add_num_column(w, t, &r.cov_ratio_cp, kHdrCovRatioCp, "CovRatioCP");
        }
        if (full) distance_column();
    } else if (layout == KorInfluenceLayout::Levels) {
        // The cell holds one byte more than the column's width: a name of length 6 gives 7 bytes
        // and width 6, an empty name 2 bytes and width 1. It must reach its final size before its
        // address is passed on, since a later reallocation would leave the column pointing at
        // freed memory.
        run->effect_cell.assign(size_t(std::max(items->effect_name_len, 1)) + 1, ' ');
        std::memcpy(run->effect_cell.data(), items->effect_name, size_t(items->effect_name_len));
        kor_tbl_add_text_column(w, t, int32_t(run->effect_cell.size()) - 1, run->effect_cell.data(), kHdrEffect,
                                "Effect");
        if (items->select_count > 0 || (items->plots && run->level_numbers))
            kor_tbl_add_int_column(w, t, &r.level_index, kHdrLevel, "Level");
        // Starting at 1 keeps the column at least one character wide when there are no level texts
        // or all are empty.
        size_t width = 1;
        for (const std::string& l : run->level_texts) width = std::max(width, l.size());
        run->level_cell.assign(width + 1, ' ');
        kor_labels_add_named_column(t, int32_t(width), run->level_cell.data(),
                                    std::string(items->effect_name, size_t(items->effect_name_len)));
        kor_tbl_add_int_column(w, t, &r.set_obs_count, kHdrNobs, "Nobs");
        set_columns(kHdrLevelRmse);
    } else {
        const int32_t k = items->tuple_size;
        // For tuples of one member only the header changes to the index one; the column's name
        // stays "Tuple".
        kor_tbl_add_text_column(w, t, items->tuple_text_width, items->tuple_text, k == 1 ? kHdrIndex : kHdrTuple,
                                "Tuple");
        // One numeric column for each tuple member, named Obs_1, Obs_2 and so on, all tied to the
        // single template column ObsNo.
        for (int32_t i = 0; i < k; ++i)
            literal_num_column(t, items->tuple_obs_numbers + i, header_text(kHdrObsNo, i + 1),
                               "Obs_" + std::to_string(i + 1), "ObsNo");
        set_columns(kHdrTupleRmse);
    }
    // The estimates array holds the fit.p parameters first and the covariance parameters straight
    // after them: with p = 4, Parm1 to Parm4 read elements 0 to 3 and CovP1 reads element 4.
    if (items->est && r.estimates)
        for (int32_t i = 0; i < run->fit.p; ++i) {
            // The label list may be shorter than p; a missing or empty label falls back to a
            // numbered header.
            const std::string& label = size_t(i) < run->parm_labels.size() ? run->parm_labels[size_t(i)]
                                                                           : std::string();
            literal_num_column(t, r.estimates + i, label.empty() ? header_text(kHdrParm, i + 1) : label,
                               "Parm" + std::to_string(i + 1), "Estimate");
        }
    // Covariance parameters get columns only for refits, and then the array must have room for p +
    // cov_count values.
    if (items->est && r.estimates && iter)
        for (int32_t i = 0; i < items->cov_count; ++i) {
            const std::string& label = size_t(i) < run->cov_labels.size() ? run->cov_labels[size_t(i)] : std::string();
            literal_num_column(t, r.estimates + run->fit.p + i, label.empty() ? header_text(kHdrCovP, i + 1) : label,
                               "CovP" + std::to_string(i + 1), "Estimate");
        }
    // Tuples get no Notes column, and single deletions get one only with refits. The buffer is
    // blanked before it is bound.
    if (layout == KorInfluenceLayout::Levels || (iter && layout == KorInfluenceLayout::Single)) {
        std::memset(run->notes, ' ', sizeof run->notes);
        kor_tbl_add_text_column(w, t, 26, run->notes, kHdrNotes, "Notes");
    }
    // What only the graphics read: the root MSE (the estimate plot of the
    // residual) and the level's text as one value (the levels' axis).
    if (items->plots) {
        if (rmse_shown) kor_tbl_add_num_column(w, t, &r.rmse, kHdrRmsePlot, "RMSEPlot");
        // Binds the same cell as the level column above, so one call of set_level_text updates
        // both.
        if (layout == KorInfluenceLayout::Levels)
            kor_tbl_add_text_column(w, t, int32_t(run->level_cell.size()) - 1, run->level_cell.data(), kHdrEffectValue,
                                    "EffectValue");
    }
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Influence");
    run->published = t ? t->published : nullptr;
}

// Rewrites the bound cell in place, without resizing it, so the columns' pointer stays valid. An
// empty cell means no level column was set up, and nothing is done.
void set_level_text(KorInfluenceRun* run, int32_t level) {
    if (run->level_cell.empty()) return;
    // Blanking first removes the tail of a longer previous text: after "Placebo", "Low" leaves
    // "Low" and four blanks. The spare last byte is left alone.
    std::fill(run->level_cell.begin(), run->level_cell.end() - 1, ' ');
    // A level outside the list leaves the cell blank; a negative one becomes a huge unsigned value
    // and fails this test too.
    if (size_t(level) < run->level_texts.size()) {
        const std::string& l = run->level_texts[size_t(level)];
        std::memcpy(run->level_cell.data(), l.data(), std::min(l.size(), run->level_cell.size() - 1));
    }
}

void write_note(KorInfluenceRun* run, int32_t message) {
    std::memset(run->notes, ' ', sizeof run->notes);
    // The limit of 26 equals the width of the Notes column and must change together with it.
    kor_format_message(run->notes, 26, message);
    // The flag stays set for later rows, so a single note is enough for influence_table_close to
    // turn printNotes on.
    run->note_flag = true;
}

void influence_table_close(KorInfluenceRun* run) {
    KorTable* t = run->table;
    // The attribute is set here because only after the rows is it known whether a note was
    // written, and it must precede the close.
    if (t && t->object) {
        OutputRequestArg attr[] = {arg_pointer(kPropAttributeName, kTagString, hostString("printNotes", 10)),
                                   arg_int(kPropAttributeValue, run->note_flag ? 1 : 0)};
        checked(obj_invoke(t->object, nullptr, kMethodSetAttribute, 2, attr));
    }
    kor_tbl_close_table(run->ctx->table_writer, t);
    // Drops the pointer so that run does not keep referring to a closed table.
    run->table = nullptr;
}

}  // namespace kinf
