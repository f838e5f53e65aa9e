// Graphics requests of a KORVEL step: PLOTS= and the MODEL options that ask
// for residual and influence graphics become one de-duplicated list, read by
// the residual and influence graphics after the fit. The record lives at the
// fit context's `plot_requests` (procedure pool, zero-filled); its presence
// also makes the main run the predicted-value passes.
#pragma once

#include <cstdint>

#include "common/host/abi/records_parser.h"
#include "korvel/records/kor_fit_context.h"

// Plot codes.
inline constexpr int32_t kPlotGroupedBox = 34;
inline constexpr int32_t kPlotResidualPanel = 42;
inline constexpr int32_t kPlotStudentPanel = 43;
inline constexpr int32_t kPlotVciryPanel = 44;
inline constexpr int32_t kPlotBox = 45;
inline constexpr int32_t kPlotInfluenceEst = 48;
inline constexpr int32_t kPlotInfluenceStat = 50;
inline constexpr int32_t kPlotPearsonPanel = 51;
inline constexpr int32_t kPlotDistance = 52;
inline constexpr int32_t kPlotPress = 53;

// Variants.
inline constexpr int32_t kPlotMarginal = 1;
inline constexpr int32_t kPlotConditional = 2;
inline constexpr int32_t kPlotNoVariant = -1;

// Box-plot effect kinds and influence estimate kinds (kind_flags).
inline constexpr int32_t kPlotKindFixed = 0x02;
inline constexpr int32_t kPlotKindRandom = 0x04;
inline constexpr int32_t kPlotKindRepeated = 0x08;
inline constexpr int32_t kPlotKindSubject = 0x10;
inline constexpr int32_t kPlotKindGroup = 0x20;
inline constexpr int32_t kPlotKindAll = 0x40;

struct KorPlotRequest {
    uint8_t default_flag;  // 1: added by default (a MODEL option), not by PLOTS=
    int32_t option_a;      // BOX for the panels, STUDENT for the box plots
    int32_t unpack;
    int32_t code;
    int32_t variant;      // 1 marginal, 2 conditional, -1 none
    int32_t panel_count;  // NPANEL=
    int32_t kind_flags;
    int32_t use_index;
    int32_t observed;
    int32_t suppressed;  // 1: the BY group has more used observations than max_points
    KorPlotRequest* next;
};

struct KorPlotRequests {
    uint8_t all_requested;
    uint8_t box_requested;
    uint8_t stat_panel_requested;
    uint8_t est_plot_requested;
    uint8_t distance_requested;
    uint8_t press_requested;
    uint8_t residual_panels_requested;
    uint8_t vciry_requested;
    int32_t count;
    int32_t box_group_flag;  // 1 at the start of each BY group with box plots
    uint8_t unpack;
    uint8_t obsno;
    uint8_t conditional_note;  // the note on conditional plots without RANDOM was issued
    uint8_t useindex_seen;
    uint8_t max_points_note;
    double max_points;  // PLOTS(MAXPOINTS=); NONE is the largest double
    // Grouped-data box plots: levels per graph (0 all), the number of the
    // next "BoxPlot%d" graph (from 1, across BY groups and variants), FILL
    // and DATALABEL.
    int32_t levels_per_plot;
    int32_t box_number;
    uint8_t fill;
    uint8_t data_label;
    KorPlotRequest* first;
    KorPlotRequest* last;
    KorPlotRequest* cursor;
};

// Builds ctx->plot_requests from the PROC and MODEL statements when the
// output manager has graphics on; notes PLOTS= that cannot be honoured.
void kor_build_plot_requests(KorFitContext* ctx, const ovr::abi::StatementNode* proc,
                             const ovr::abi::StatementNode* model, bool random_present, bool graphics_on);
// Adds the requests of one plot code; list_slot -1: no sub-options.
void kor_add_plot_request(KorFitContext* ctx, int32_t code, int32_t list_slot, int32_t default_flag,
                          int32_t random_present, const ovr::abi::StatementNode* node);
// 1 when the request was appended, 0 when merged into or matching an earlier one.
int32_t kor_plot_request_insert(KorPlotRequests* requests, const KorPlotRequest* request);
// Per BY group: every request's suppressed word from the group's used
// observations (once per invocation a note when any is suppressed).
void kor_plot_requests_for_group(KorFitContext* ctx, int32_t used_observations);
