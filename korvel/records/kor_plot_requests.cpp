// Graphics requests: PLOTS= sub-option groups and the MODEL options turned
// into one list of requests, merged as they are added.
#include "korvel/records/kor_plot_requests.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_memory.h"
#include "korvel/records/kor_statement_options.h"

namespace abi = ovr::abi;

namespace {

// The two messages about PLOTS= as a whole come from this catalogue; the three after them are
// issued from kCatalogueKorvel. Number and catalogue must be kept paired at the call.
constexpr int32_t kCatalogueShared = 210;
constexpr int32_t kMsgPlotsNoneWithOthers = 1100;
constexpr int32_t kMsgPlotsGraphicsOff = 1104;
constexpr int32_t kMsgConditionalWithoutRandom = 1018;
constexpr int32_t kMsgPlotNeedsOption = 1020;
constexpr int32_t kMsgMaxPoints = 1076;

// PROC flags and slots of PLOTS=.
constexpr int kFlagUnpack = 39;
// Flags and slots are numbered separately: flag 46 is NONE, while slot 46 holds the sub-options of
// the grouped box plot.
constexpr int kFlagObsno = 40;
constexpr int kFlagOnly = 41;
constexpr int kFlagNone = 46;
constexpr int kFlagAll = 47;
constexpr int kFlagPlots = 49;
constexpr int kSlotMaxPoints = 43;
constexpr int kSlotNpanel = 33;
// MODEL flags.
constexpr int kModelVciry = 24;
constexpr int kModelResidual = 38;
constexpr int kModelInfluence = 40;
constexpr int kModelInfluenceEstimates = 41;

// Sub-option codes as the lists hold them.
enum SubOption : int32_t {
    kSubMarginal = -1,
    kSubConditional = -2,
    kSubUnpack = -3,
    kSubBoth = -4,
    kSubObserved = -5,
    kSubBox = -6,
    kSubNpanel = -7,
    kSubStudent = -8,
    kSubUseIndex = -9,
    kSubFixed = -10,
    kSubRandom = -11,
    kSubRepeated = -12,
    kSubSubject = -13,
    kSubGroup = -14,
    // -15 has no name here; a list holding it falls to the default case in groups_of and is
    // ignored.
    kSubFill = -16,
    kSubDataLabel = -17,
};

// The words of one sub-option group.
struct Group {
    // The all-false state means that no word was given. Several plot kinds use a default Group in
    // place of an empty list, so new fields need defaults that mean "not asked for".
    bool marginal = false, conditional = false, unpack = false, observed = false, box = false;
    bool student = false, use_index = false, fixed = false, random = false, repeated = false;
    bool subject = false, group = false, fill = false, data_label = false;
    // 0 stands for no usable NPANEL= value.
    int32_t npanel = 0;
};

// The sub-option groups of a plot keyword's list: one group for the words
// given with the keyword (the grammar keeps one list per keyword).
std::vector<Group> groups_of(const abi::StatementNode* node, int32_t slot) {
    // Returns no group or exactly one. An empty result means a keyword without a readable list, or
    // slot -1, which callers pass to get a plot's plain form. Some plots treat that differently
    // from a group with no variant word, so the two must stay distinct.
    std::vector<Group> out;
    const abi::OptionSlot* s = slot >= 0 ? kor_option(node, slot) : nullptr;
    if (!s || s->value.count <= 0 || !s->list || s->elem_type != abi::kListElem4Byte) return out;
    // All the words fold into one group, so their order and repetition do not matter.
    Group g;
    const auto* codes = static_cast<const int32_t*>(s->list);
    for (int32_t i = 0; i < s->value.count; ++i) {
        switch (codes[i]) {
            case kSubMarginal: g.marginal = true; break;
            case kSubConditional: g.conditional = true; break;
            case kSubBoth: g.marginal = g.conditional = true; break;
            case kSubUnpack: g.unpack = true; break;
            case kSubObserved: g.observed = true; break;
            case kSubBox: g.box = true; break;
            case kSubNpanel: {
                // The list holds just the word; its number is in a slot of its own, which every
                // keyword that accepts NPANEL reads.
                const abi::OptionSlot* n = kor_option(node, kSlotNpanel);
                const double v = n ? n->value.number : 0;
                // The range is tested before the cast because converting an out-of-range double to
                // int32_t is undefined. 2.7 gives 2; 0.5 or a missing value gives 0.
                g.npanel = std::isfinite(v) && v >= 1 && v <= 2147483647.0 ? int32_t(v) : 0;
                break;
            }
            case kSubStudent: g.student = true; break;
            case kSubUseIndex: g.use_index = true; break;
            case kSubFixed: g.fixed = true; break;
            case kSubRandom: g.random = true; break;
            case kSubRepeated: g.repeated = true; break;
            case kSubSubject: g.subject = true; break;
            case kSubGroup: g.group = true; break;
            case kSubFill: g.fill = true; break;
            case kSubDataLabel: g.data_label = true; break;
            default: break;
        }
    }
    out.push_back(g);
    return out;
}

void conditional_note(KorPlotRequests* r) {
    // The mark is kept in the request record, so several keywords with CONDITIONAL produce one
    // note between them.
    if (r->conditional_note) return;
    hostIssueMessage(kCatalogueKorvel, kMsgConditionalWithoutRandom);
    r->conditional_note = 1;
}

// True only for a new entry. Callers OR the result into their flags, so a merged request leaves
// them as they were. The request is copied, which lets callers change q and add it again.
bool add(KorPlotRequests* r, const KorPlotRequest& q) { return kor_plot_request_insert(r, &q) != 0; }

// A box-plot request in the variants its group asks for: MARGINAL, and
// CONDITIONAL with RANDOM statements (else the note); neither asks for the
// marginal one and, with RANDOM statements, the conditional one too.
void add_box_variants(KorPlotRequests* r, KorPlotRequest q, const Group& g, bool random_present) {
    // With RANDOM statements, neither word gives two requests and CONDITIONAL gives one. Without
    // them, neither word gives the marginal request silently, while CONDITIONAL alone gives the
    // note and no request.
    const bool none = !g.marginal && !g.conditional;
    if (g.marginal || none) {
        q.variant = kPlotMarginal;
        r->box_requested |= add(r, q);
    }
    if (g.conditional || (none && random_present)) {
        if (random_present) {
            q.variant = kPlotConditional;
            r->box_requested |= add(r, q);
        } else {
            conditional_note(r);
        }
    }
}

}  // namespace

// Scans the list for an entry that can absorb the request and appends a copy if there is none.
// Returns 1 when appended and 0 when merged. What counts as the same request depends on the code,
// and a mismatch moves on to the next entry, since a later one may still match.
int32_t kor_plot_request_insert(KorPlotRequests* requests, const KorPlotRequest* q) {
    const int32_t c = q->code;
    for (KorPlotRequest* e = requests->first; e; e = e->next) {
        // After the call the cursor stands on the entry that absorbed the request, or on the new
        // one.
        requests->cursor = e;
        if (e->code != c) continue;
        if (c == kPlotBox) {
            if (e->variant == q->variant && e->option_a == q->option_a && e->use_index == q->use_index &&
                e->observed == q->observed && e->panel_count == q->panel_count) {
                // Entries that differ only in their kinds become one: FIXED and then RANDOM yields
                // a single entry with both. If either side asks for all kinds, the result is
                // exactly kPlotKindAll.
                if ((e->kind_flags | q->kind_flags) & kPlotKindAll)
                    e->kind_flags = kPlotKindAll;
                else
                    e->kind_flags |= q->kind_flags & 0x3E;
                return 0;
            }
        } else if (c == kPlotInfluenceEst) {
            if (e->kind_flags != q->kind_flags) continue;
            // An entry made by default takes over the explicit words, even when they are off. A
            // global UNPACK is not lost by this, because kor_add_plot_request has already put it
            // into q.
            if (e->default_flag) {
                e->unpack = q->unpack;
                e->use_index = q->use_index;
                if (q->use_index) requests->useindex_seen = 1;
                return 0;
            }
            if (e->unpack == q->unpack) return 0;
        } else {
            if (e->variant != q->variant) continue;
            if (e->default_flag) {
                // Here, unlike for the influence estimates, only words that are set are carried
                // over, so an option already on the entry stays on.
                if (q->unpack) e->unpack = q->unpack;
                if (q->option_a) e->option_a = q->option_a;
                return 0;
            }
            if (e->unpack == q->unpack && e->option_a == q->option_a) return 0;
        }
    }
    // The entry comes from the procedure pool because the list is used again for every BY group,
    // whereas the group pools are renewed each time.
    auto* n = static_cast<KorPlotRequest*>(kor_alloc(procedure_pool(), 1, sizeof(KorPlotRequest)));
    *n = *q;
    // The copy brought the caller's link along. The next statement needs the old tail to attach
    // the entry, so `last` may move only after it.
    n->next = nullptr;
    (requests->last ? requests->last->next : requests->first) = n;
    requests->last = n;
    requests->cursor = n;
    ++requests->count;
    return 1;
}

void kor_add_plot_request(KorFitContext* ctx, int32_t code, int32_t list_slot, int32_t default_flag,
                          int32_t random_present, const abi::StatementNode* node) {
    // The record must already hang on the context; it is used without a null test. One keyword can
    // lead to several insertions, one for each variant or kind. A default_flag of 1 marks entries
    // that a later explicit request may refine.
    KorPlotRequests* r = ctx->plot_requests;
    const std::vector<Group> groups = groups_of(node, list_slot);
    const bool global_unpack = r->unpack != 0;
    // Zeroed because the insertion compares fields such as panel_count that many plots never set;
    // stray values would defeat the merging.
    KorPlotRequest q{};
    q.default_flag = uint8_t(default_flag);
    q.code = code;
    q.variant = kPlotNoVariant;
    switch (code) {
        case kPlotResidualPanel:
        case kPlotStudentPanel:
        case kPlotPearsonPanel: {
            if (groups.empty()) {
                q.unpack = global_unpack;
                // Without a list, both variants are added where RANDOM statements exist, the
                // conditional one first.
                if (random_present) {
                    q.variant = kPlotConditional;
                    r->residual_panels_requested |= add(r, q);
                }
                q.variant = kPlotMarginal;
                r->residual_panels_requested |= add(r, q);
                break;
            }
            for (const Group& g : groups) {
                q.option_a = g.box;
                q.unpack = g.unpack || global_unpack;
                if (g.conditional) {
                    if (random_present) {
                        q.variant = kPlotConditional;
                        r->residual_panels_requested |= add(r, q);
                    } else {
                        conditional_note(r);
                    }
                }
                // CONDITIONAL without RANDOM statements falls back to the marginal panel after the
                // note. A list with neither variant word, such as UNPACK alone, gives the marginal
                // panel only.
                if (g.marginal || !g.conditional || !random_present) {
                    q.variant = kPlotMarginal;
                    r->residual_panels_requested |= add(r, q);
                }
            }
            break;
        }
        case kPlotVciryPanel: {
            if (groups.empty()) {
                q.unpack = global_unpack;
                // No variant applies here, so one request is enough. The loop below does nothing
                // when the list is empty.
                r->vciry_requested |= add(r, q);
            }
            for (const Group& g : groups) {
                q.option_a = g.box;
                q.unpack = g.unpack || global_unpack;
                r->vciry_requested |= add(r, q);
            }
            break;
        }
        case kPlotBox: {
            if (groups.empty()) {
                q.kind_flags = kPlotKindAll;
                // A bare keyword gives one request, conditional where possible. A list without a
                // variant word goes through add_box_variants and can give two.
                q.variant = random_present ? kPlotConditional : kPlotMarginal;
                r->box_requested |= add(r, q);
            }
            for (const Group& g : groups) {
                q.kind_flags = (g.fixed ? kPlotKindFixed : 0) | (g.random ? kPlotKindRandom : 0) |
                               (g.repeated ? kPlotKindRepeated : 0) | (g.subject ? kPlotKindSubject : 0) |
                               (g.group ? kPlotKindGroup : 0);
                // No kind named means all kinds.
                if (q.kind_flags == 0) q.kind_flags = kPlotKindAll;
                q.observed = g.observed;
                q.panel_count = g.npanel;
                q.use_index = g.use_index;
                // option_a depends on the code: STUDENT for box plots, BOX for the panels above.
                q.option_a = g.student;
                if (g.use_index) r->useindex_seen = 1;
                add_box_variants(r, q, g, random_present != 0);
            }
            break;
        }
        case kPlotGroupedBox: {
            // One marginal request (observed values and residuals), and a
            // conditional one with RANDOM statements unless MARGINAL alone.
            std::vector<Group> gs = groups.empty() ? std::vector<Group>{Group{}} : groups;
            for (const Group& g : gs) {
                // These words are stored on the record and not on the request, so they hold for
                // all grouped box plots; a group without NPANEL keeps the earlier value.
                if (g.npanel > 0) r->levels_per_plot = g.npanel;
                r->fill |= g.fill ? 1 : 0;
                r->data_label |= g.data_label ? 1 : 0;
                add_box_variants(r, q, g, random_present != 0);
            }
            break;
        }
        case kPlotInfluenceEst: {
            std::vector<Group> gs = groups.empty() ? std::vector<Group>{Group{}} : groups;
            for (const Group& g : gs) {
                q.unpack = g.unpack || global_unpack;
                q.use_index = g.use_index;
                if (g.use_index) r->useindex_seen = 1;
                // FIXED and RANDOM are separate requests because the insertion matches on the
                // kind. An explicit RANDOM therefore refines only the random default entry and
                // leaves the fixed one alone.
                const bool both = !g.fixed && !g.random;
                if (g.fixed || both) {
                    q.kind_flags = kPlotKindFixed;
                    r->est_plot_requested |= add(r, q);
                }
                if (g.random || both) {
                    q.kind_flags = kPlotKindRandom;
                    r->est_plot_requested |= add(r, q);
                }
            }
            break;
        }
        case kPlotInfluenceStat:
        case kPlotDistance:
        case kPlotPress: {
            std::vector<Group> gs = groups.empty() ? std::vector<Group>{Group{}} : groups;
            for (const Group& g : gs) {
                q.unpack = g.unpack || global_unpack;
                q.use_index = g.use_index;
                if (g.use_index) r->useindex_seen = 1;
                // The three plots differ only in which flag records the addition.
                const bool added = add(r, q);
                if (code == kPlotInfluenceStat) r->stat_panel_requested |= added;
                if (code == kPlotDistance) r->distance_requested |= added;
                if (code == kPlotPress) r->press_requested |= added;
            }
            break;
        }
        default: break;
    }
}

void kor_build_plot_requests(KorFitContext* ctx, const abi::StatementNode* proc,
                             const abi::StatementNode* model, bool random_present, bool graphics_on) {
    // Null means no plots, and kor_plot_requests_for_group returns at once on it. Both early exits
    // below rely on this.
    ctx->plot_requests = nullptr;
    const bool none = kor_flag(proc, kFlagNone);
    if (!graphics_on) {
        // PLOTS=NONE asks for nothing, so it draws no message when graphics are off.
        if (kor_flag(proc, kFlagPlots) && !none) hostIssueMessage(kCatalogueShared, kMsgPlotsGraphicsOff);
        return;
    }
    const bool influence = kor_flag(model, kModelInfluence);
    const bool influence_est = kor_flag(model, kModelInfluenceEstimates);
    const bool vciry = kor_flag(model, kModelVciry);
    const bool residual = kor_flag(model, kModelResidual);
    if (none) {
        // One message is enough however many other requests are set; NONE still wins and no record
        // is made.
        for (int f : {34, 42, 43, 44, 45, 47, 48, 50, 51})
            if (kor_flag(proc, f)) {
                hostIssueMessage(kCatalogueShared, kMsgPlotsNoneWithOthers);
                break;
            }
        return;
    }
    auto* r = static_cast<KorPlotRequests*>(kor_alloc(procedure_pool(), 1, sizeof(KorPlotRequests)));
    // Attached before any request is added, since kor_add_plot_request finds the record through
    // the context. Its zero-filled memory is what makes the list start empty and the flags off.
    ctx->plot_requests = r;
    r->unpack = kor_flag(proc, kFlagUnpack);
    r->box_number = 1;
    r->obsno = kor_flag(proc, kFlagObsno);
    const int32_t rp = random_present ? 1 : 0;
    if (kor_flag(proc, kFlagAll)) {
        // ALL passes slot -1 throughout, so sub-options given with single keywords are not read.
        // With RANDOM statements and none of the MODEL options, three panels in two variants and
        // one box plot make 7 requests.
        r->all_requested = 1;
        for (int32_t c : {kPlotResidualPanel, kPlotStudentPanel, kPlotPearsonPanel})
            kor_add_plot_request(ctx, c, -1, 0, rp, proc);
        if (vciry) kor_add_plot_request(ctx, kPlotVciryPanel, -1, 0, rp, proc);
        if (influence) {
            kor_add_plot_request(ctx, kPlotDistance, -1, 1, rp, proc);
            for (int32_t c : {kPlotPress, kPlotInfluenceStat, kPlotInfluenceEst})
                kor_add_plot_request(ctx, c, -1, 0, rp, proc);
        }
        kor_add_plot_request(ctx, kPlotBox, -1, 0, rp, proc);
    } else {
        // Defaults must go in before the explicit keywords, because merging works only on entries
        // already listed. With RESIDUAL, no RANDOM statement and RESIDUALPANEL(UNPACK), the
        // default panel gains UNPACK and the count stays at 3. ONLY leaves these defaults out.
        if (!kor_flag(proc, kFlagOnly)) {
            if (residual)
                for (int32_t c : {kPlotResidualPanel, kPlotStudentPanel, kPlotPearsonPanel})
                    kor_add_plot_request(ctx, c, -1, 1, rp, proc);
            if (vciry) kor_add_plot_request(ctx, kPlotVciryPanel, -1, 1, rp, proc);
            if (influence) {
                kor_add_plot_request(ctx, kPlotDistance, -1, 1, rp, proc);
                kor_add_plot_request(ctx, kPlotInfluenceStat, -1, 1, rp, proc);
                if (influence_est) kor_add_plot_request(ctx, kPlotInfluenceEst, -1, 1, rp, proc);
            }
        }
        struct Explicit {
            int32_t code, slot;
            const char* keyword;  // set: only with MODEL INFLUENCE
        };
        // A plot's code is also the number of its PROC flag, as the loop below uses it, so the
        // codes cannot be renumbered freely. The table's order is the order in which new requests
        // join the list.
        const Explicit explicit_plots[] = {
            {kPlotResidualPanel, 24, nullptr}, {kPlotStudentPanel, 26, nullptr},
            {kPlotPearsonPanel, 28, nullptr},  {kPlotVciryPanel, 30, nullptr},
            {kPlotDistance, 34, "DISTANCE"},   {kPlotPress, 36, "PRESS"},
            {kPlotInfluenceStat, 40, "INFLUENCESTATPANEL"}, {kPlotInfluenceEst, 38, "INFLUENCEESTPANEL"},
            {kPlotBox, 32, nullptr},           {kPlotGroupedBox, 46, nullptr},
        };
        for (const Explicit& e : explicit_plots) {
            if (!kor_flag(proc, e.code)) continue;
            if (e.keyword && !influence) {
                // The request is dropped with a note, and the remaining keywords are still
                // handled.
                hostIssueMessage(kCatalogueKorvel, kMsgPlotNeedsOption, e.keyword, "INFLUENCE", "MODEL");
                continue;
            }
            kor_add_plot_request(ctx, e.code, e.slot, 0, rp, proc);
        }
    }
    const abi::OptionSlot* mp = kor_option(proc, kSlotMaxPoints);
    const double v = mp ? mp->value.number : 5000;
    // -1 lifts the limit and is tested first, as it would fail v >= 0. Other negative, missing or
    // infinite values give 5000. 0 is kept and suppresses the plots of any group with
    // observations.
    r->max_points = v == -1 ? DBL_MAX : (std::isfinite(v) && v >= 0 ? v : 5000);
}

void kor_plot_requests_for_group(KorFitContext* ctx, int32_t used) {
    KorPlotRequests* r = ctx->plot_requests;
    if (!r) return;
    // Set again from the request flag for each group.
    r->box_group_flag = r->box_requested ? 1 : 0;
    // Strictly greater: with the limit at 5000, a group of 5000 is plotted and one of 5001 is not.
    // The note appears once for the whole run of groups, although the test is repeated for each.
    const bool over = double(used) > r->max_points;
    if (over && !r->max_points_note) {
        hostIssueMessage(kCatalogueKorvel, kMsgMaxPoints, r->max_points);
        r->max_points_note = 1;
    }
    // Set for every group: a small group after a large one gets its plots.
    for (KorPlotRequest* q = r->first; q; q = q->next) q->suppressed = over ? 1 : 0;
}
