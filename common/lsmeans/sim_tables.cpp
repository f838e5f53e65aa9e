// The tables of a simulated or step-down adjustment on a host output manager:
// Subsets and SubsetSim (the step-down subsets), the SimDetails factoid and
// the SimResults table. Everything goes through the generic method call on
// the host's output objects, so both procedure modules write the same tables.
#include "common/lsmeans/sim_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "common/numeric/normal.h"

namespace ovr::lsmeans {

namespace {

constexpr int32_t kCatalogueChecks = 172;
constexpr int32_t kCatalogueLsmeans = 183;
constexpr int32_t kKindText = 66;  // a column of host strings
// Smallest width of the Method column in SimResults; a longer row label widens it.
constexpr int32_t kMethodWidth = 6;

// For the data tables these paths are bound by Bound once the columns are complete, so create gets
// no path for them; the factoid gets its path at creation instead.
constexpr char kSubsetsTemplate[] = "Vell.TMV.Subsets";
constexpr char kSubsetSimTemplate[] = "Vell.TMV.SubsetSim";
constexpr char kFactoidTemplate[] = "Vell.TMV.Factoid";
constexpr char kSimResultsTemplate[] = "Vell.TMV.SimResults";

// Messages of the report (catalogue 183 unless said).
constexpr int32_t kMsgDetails = 146;
constexpr int32_t kMsgSeed = 147;
constexpr int32_t kMsgComparisons = 148;
// sim_report_tables picks one of the five kind messages from the comparison kind, with the number
// of sides deciding between the two control ones.
constexpr int32_t kMsgKindMean = 149;
constexpr int32_t kMsgKindPairs = 150;
constexpr int32_t kMsgKindControlTwo = 151;
constexpr int32_t kMsgKindControlOne = 152;
constexpr int32_t kMsgKindEstimates = 189;
constexpr int32_t kMsgSamples = 153;
constexpr int32_t kMsgAlpha = 154;
constexpr int32_t kMsgRadius = 155;
constexpr int32_t kMsgTargetRadius = 156;
constexpr int32_t kMsgCvRadius = 157;
constexpr int32_t kMsgConfidence = 158;
constexpr int32_t kMsgGridValue = 443;  // catalogue 172
constexpr int32_t kMsgResults = 159;
constexpr int32_t kMsgAlphaExact = 160;
constexpr int32_t kMsgAlphaLimits = 161;
constexpr int32_t kMsgTukey = 162;
constexpr int32_t kMsgTukeyKramer = 163;
constexpr int32_t kMsgDunnettTwo = 164;
constexpr int32_t kMsgDunnettOne = 165;
constexpr int32_t kMsgHsuTwo = 166;
constexpr int32_t kMsgHsuOne = 167;
constexpr int32_t kMsgSimulated = 168;
constexpr int32_t kMsgBonferroni = 169;
constexpr int32_t kMsgSidak = 170;
constexpr int32_t kMsgGt2 = 171;
constexpr int32_t kMsgScheffe = 172;
constexpr int32_t kMsgT = 173;
constexpr int32_t kMsgNormal = 59;
constexpr int32_t kMsgNelson = 179;

// A failed output request ends the step with its status.
void checked(int32_t status) {
    // Zero and positive statuses pass; a negative one is reported before the exit, because nothing
    // after hostExitStep is expected to run.
    if (status >= 0) return;
    hostReportReturnCode(0, status);
    hostExitStep(status, 0);
}

// Fetches one property through the handle's operation table. The compiler can't check that T fits
// the property number, so the caller must pair them correctly. Several callers ignore the returned
// status, which is why they preset the destination to null or zero and test it afterwards.
template <class T>
int32_t property(SimHandle* h, int32_t number, T* destination) {
    auto get = reinterpret_cast<SimPropertyFn>(h->ops[kSimOpProperty]);
    return get(h, number, destination, 0);
}

// The text must outlive the request: literals and the caller's own texts only.
OutputRequestArg text_arg(uint16_t property, const char* text) {
    return arg_counted_text(property, text, std::char_traits<char>::length(text));
}
OutputRequestArg string_arg(uint16_t property, HostString* s) {
    return arg_pointer(property, kTagString, s);
}
// The length is taken from the string's size, so the text needs no terminator.
HostString* text_string(const std::string& s) { return hostString(s.data(), int64_t(s.size())); }
HostString* message(int32_t catalogue, int32_t number) {
    return hostMessageString(catalogue, number);
}

double missing() {
    // The bits are copied unchanged: converting the integer to double would give a large ordinary
    // number instead of the missing value. The pattern has to be a NaN, since is_missing relies on
    // that.
    const uint64_t bits = kMissingBits;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Accepts NaN of whatever pattern, so a NaN produced by a calculation counts as missing too.
bool is_missing(double x) { return std::isnan(x); }

// A table or factoid created on the manager.
OutputObject* create(OutputObject* manager, const char* cls, const std::string& name,
                     HostString* label, const char* template_path) {
    // The third entry is the slot in which the host returns the new object, and it is read back
    // below by its index 2. Optional arguments are therefore appended at the end; putting one
    // ahead of the slot would return the wrong pointer.
    std::vector<OutputRequestArg> args = {text_arg(kPropClassLibrary, "orx"),
                                          text_arg(kPropClassName, cls),
                                          arg_pointer(kPropCreatedObject, kTagObject, nullptr),
                                          arg_int(kPropPosition, kPositionLast),
                                          string_arg(kPropName, text_string(name))};
    if (label != nullptr) args.push_back(string_arg(kPropLabel, label));
    if (template_path != nullptr)
        args.push_back(text_arg(kPropTemplatePath, template_path));
    checked(obj_invoke(manager, nullptr, kMethodCreate, int32_t(args.size()), args.data()));
    // Can be null even when the status passed, so callers test the result before defining columns.
    return static_cast<OutputObject*>(args[2].value.ptr);
}

struct Attribute {
    std::string name, value;
};

// Defines a column by the address of a variable, not by a value. The caller later changes the
// variable and emits a row, so the buffer has to stay valid and in place until the last row is
// written. A zero width sends no width argument.
void column(OutputObject* table, const std::string& name, int32_t kind, void* buffer,
            const char* template_column = nullptr, const std::vector<Attribute>& attributes = {},
            int32_t width = 0) {
    std::vector<OutputRequestArg> args = {arg_int(kPropDataKind, kind),
                                          string_arg(kPropName, text_string(name)),
                                          arg_pointer(kPropDataBuffer, kTagBuffer, buffer)};
    if (template_column != nullptr) args.push_back(text_arg(kPropTemplatePath, template_column));
    if (width > 0) args.push_back(arg_int(kPropFormatWidth, width));
    // An attribute travels as two neighbouring arguments, name first and then its value; the pairs
    // must not be split or reordered.
    for (const Attribute& a : attributes) {
        args.push_back(string_arg(kPropAttributeName, text_string(a.name)));
        args.push_back(string_arg(kPropAttributeValue, text_string(a.value)));
    }
    checked(obj_invoke(table, nullptr, kMethodDefineColumn, int32_t(args.size()), args.data()));
}

void attribute(OutputObject* table, const std::string& name, const std::string& value) {
    OutputRequestArg args[] = {string_arg(kPropAttributeName, text_string(name)),
                               string_arg(kPropAttributeValue, text_string(value))};
    checked(obj_invoke(table, nullptr, kMethodSetAttribute, 2, args));
}

// Overload for a value that is already a host string, such as a catalogue message.
void attribute(OutputObject* table, const std::string& name, HostString* value) {
    OutputRequestArg args[] = {string_arg(kPropAttributeName, text_string(name)),
                               string_arg(kPropAttributeValue, value)};
    checked(obj_invoke(table, nullptr, kMethodSetAttribute, 2, args));
}

// Binds the template, and after the rows closes and publishes the table.
class Bound {
  public:
    // Ends the column definitions, so columns and table attributes have to be set before a Bound
    // is constructed. In the bind request two arguments carry the same property and differ by
    // position: the first is the empty slot that receives the template object, the second passes
    // the table. The returned object is kept because publish needs it.
    Bound(OutputObject* manager, OutputObject* table, const char* path)
        : manager_(manager), table_(table) {
        checked(obj_invoke(table, nullptr, kMethodEndColumns, 0, nullptr));
        OutputRequestArg bind[] = {arg_pointer(kPropTemplateObject, kTagObject, nullptr),
                                   arg_pointer(kPropTemplateObject, kTagObject, table),
                                   text_arg(kPropTemplatePath, path)};
        checked(obj_invoke(manager, nullptr, kMethodBindTemplate, 3, bind));
        template_ = bind[0].value.ptr;
    }
    // Passes no values: the host takes them from the buffers registered by column, which must be
    // filled beforehand.
    void row() { checked(obj_invoke(table_, nullptr, kMethodEmitRow, 0, nullptr)); }
    // Closes the table first, then has the manager publish the template object rather than the
    // table. It must be called explicitly after the last row, as destroying a Bound does neither.
    void publish() {
        checked(obj_invoke(table_, nullptr, kMethodClose, 0, nullptr));
        OutputRequestArg args[] = {arg_pointer(kPropTemplateObject, kTagObject, template_)};
        checked(obj_invoke(manager_, nullptr, kMethodPublish, 1, args));
    }

  private:
    OutputObject* manager_;
    OutputObject* table_;
    void* template_ = nullptr;
};

std::string number_text(int32_t j) { return std::to_string(j); }

// Cmp1 ... CmpK: template column "Cmp", attribute idx, and on the last one the
// names of the first and the last.
void comparison_columns(OutputObject* table, int32_t k, int32_t* flags) {
    // With k = 3 this defines Cmp1, Cmp2 and Cmp3 with idx 1, 2 and 3, and Cmp3 also carries
    // StartCmp = Cmp1 and EndCmp = Cmp3. With k = 1 the single column names itself as both. The
    // flags array needs at least k elements.
    for (int32_t j = 1; j <= k; ++j) {
        std::vector<Attribute> attributes = {{"idx", number_text(j)}};
        if (j == k) {
            attributes.push_back({"StartCmp", "Cmp1"});
            attributes.push_back({"EndCmp", "Cmp" + number_text(k)});
        }
        column(table, "Cmp" + number_text(j), kDataKindInt, &flags[j - 1], "Cmp", attributes);
    }
}

template <class T>
T* pool_array(int64_t count) {
    // Asks for at least one element, so a count of zero still gives a real block and a null result
    // can be read as a failed allocation. The product is formed in 64 bits.
    return static_cast<T*>(pool_alloc_zeroed(procedure_pool(), std::max<int64_t>(1, count) *
                                                                    int64_t(sizeof(T))));
}

}  // namespace

void subsets_table(SimHandle* handle, const SimRequest& rq, const SimSubsets& sub,
                   OutputObject* manager) {
    if (manager == nullptr || sub.subsets <= 0 || sub.flags == nullptr) return;
    SimOptions* options = nullptr;
    int32_t ncompare = 0;
    property(handle, kSimPropOptions, &options);
    property(handle, kSimPropNcompare, &ncompare);
    if (options == nullptr || ncompare <= 0) return;
    const int32_t n = rq.nestimates;
    // Partition columns appear just for the exact method on all pairs; the array then holds n
    // values per subset, one for each estimate.
    const bool parts = options->adjust == kAdjustExact && options->kind == kCompareAllPairs &&
                       n > 0 && sub.partition != nullptr;
    const bool df = options->adjust == kAdjustScheffe && sub.df != nullptr;
    OutputObject* table = create(manager, "data", "Subsets", nullptr, nullptr);
    if (table == nullptr) return;
    int32_t subset = 0, step = 0, tested = 0, size = 0, degrees = 0;
    double p_eval = 0;
    auto* flags = pool_array<int32_t>(ncompare);
    auto* part = pool_array<int32_t>(n);
    // The code below writes through both blocks without another test, so it depends on this exit
    // not returning.
    if (flags == nullptr || part == nullptr) hostExitStep(1012, 0);
    column(table, "Subset", kDataKindInt, &subset);
    column(table, "Step", kDataKindInt, &step);
    column(table, "Comparison", kDataKindInt, &tested);
    column(table, "Size", kDataKindInt, &size);
    comparison_columns(table, ncompare, flags);
    if (sub.p_eval != nullptr) column(table, "pEval", kDataKindDouble, &p_eval);
    if (parts)
        for (int32_t e = 1; e <= n; ++e)
            column(table, "Part" + number_text(e), kDataKindInt, &part[e - 1]);
    if (df) column(table, "DF", kDataKindInt, &degrees);
    Bound bound(manager, table, kSubsetsTemplate);
    for (int32_t i = 0; i < sub.subsets; ++i) {
        subset = i + 1;
        // Stored steps count from zero and are shown from one; 0 in the table means that no step
        // is known.
        step = sub.subset_step != nullptr ? sub.subset_step[i] + 1 : 0;
        // The range test keeps the lookup inside step_tested. For example, a stored step of 2
        // gives step 3, which reads step_tested[2]; if that holds 4, the Comparison column shows
        // 5.
        tested = sub.step_tested != nullptr && step > 0 && step <= sub.steps
                     ? sub.step_tested[step - 1] + 1
                     : 0;
        size = 0;
        for (int32_t j = 0; j < ncompare; ++j) {
            // Flags lie subset by subset: with 3 comparisons, subset index 2 and comparison index
            // 1 read element 2 * 3 + 1 = 7. Widening before the multiplication avoids 32-bit
            // overflow with many subsets.
            flags[j] = sub.flags[int64_t(i) * ncompare + j];
            // Counts nonzero flags, whatever their value, so Size is the number of comparisons in
            // the subset.
            size += flags[j] != 0;
        }
        if (sub.p_eval != nullptr) p_eval = sub.p_eval[i];
        if (parts)
            for (int32_t e = 0; e < n; ++e) part[e] = sub.partition[int64_t(i) * n + e];
        if (df) degrees = sub.df[i];
        bound.row();
    }
    bound.publish();
    // The columns point into these blocks, so they are released only after the table is published.
    pool_release(procedure_pool(), flags);
    pool_release(procedure_pool(), part);
}

// Result 1 also covers a failed options lookup. Once a report is wanted the result is 0, even if
// there is no output manager or no subset to show and no table is written.
int32_t subset_sim_table(SimHandle* handle) {
    SimOptions* options = nullptr;
    if (property(handle, kSimPropOptions, &options) != 0 || options == nullptr ||
        options->subset_report == 0)
        return 1;
    SimSubsets* sub = nullptr;
    SimRequest* rq = options->request;
    property(handle, kSimPropSubsets, &sub);
    int32_t ncompare = 0;
    property(handle, kSimPropNcompare, &ncompare);
    // Stored before the checks below, so the caller gets the count even when no table is made.
    if (rq != nullptr) rq->ncompare = ncompare;
    auto* manager = rq != nullptr ? static_cast<OutputObject*>(rq->output) : nullptr;
    if (manager == nullptr || sub == nullptr || sub->subsets <= 0 || ncompare <= 0) return 0;
    OutputObject* table = create(manager, "data", "SubsetSim", nullptr, nullptr);
    if (table == nullptr) return 0;
    int32_t subset = 0, step = 0;
    double values[7] = {};
    auto* flags = pool_array<int32_t>(ncompare);
    if (flags == nullptr) hostExitStep(1012, 0);
    column(table, "Subset", kDataKindInt, &subset);
    column(table, "Step", kDataKindInt, &step);
    // These columns share the Cmp template column but carry none of the attributes that
    // comparison_columns adds.
    for (int32_t j = 1; j <= ncompare; ++j)
        column(table, "Cmp" + number_text(j), kDataKindInt, &flags[j - 1], "Cmp");
    const char* names[] = {"tObs", "Simple", "AvgCV", "AvgCV2", "pBon", "AdjP", "SEAdjP"};
    for (int k = 0; k < 7; ++k) column(table, names[k], kDataKindDouble, &values[k]);
    Bound bound(manager, table, kSubsetSimTemplate);
    // Must stay in the same order as names above, since the index k ties a heading to its source
    // array.
    const double* sources[] = {sub->t_stat,       sub->simple, sub->cv,      sub->cv2,
                               sub->p_bonferroni, sub->adj_p,  sub->se_adj_p};
    for (int32_t i = 0; i < sub->subsets; ++i) {
        subset = i + 1;
        step = sub->subset_step != nullptr ? sub->subset_step[i] + 1 : 0;
        for (int32_t j = 0; j < ncompare; ++j) flags[j] = sub->flags[int64_t(i) * ncompare + j];
        // An absent array leaves its column in the table filled with missing values, unlike pEval
        // in subsets_table, which is dropped altogether.
        for (int k = 0; k < 7; ++k) values[k] = sources[k] != nullptr ? sources[k][i] : missing();
        bound.row();
    }
    bound.publish();
    pool_release(procedure_pool(), flags);
    return 0;
}

// Writes the SimDetails factoid and then the SimResults table. The options and summary pointers
// are dereferenced at once, so the caller must supply both.
void sim_report_tables(const SimReport& r, OutputObject* manager) {
    const SimOptions& o = *r.options;
    const SimSummary& s = *r.summary;
    // Two-sided normal quantile for confidence 1 - eps: eps = 0.05 takes the 0.975 point, about
    // 1.96. A variance of 0.0001 then gives a radius of about 0.0196. The same z serves the limits
    // in SimResults.
    const double z = numeric::normal_quantile(1.0 - r.eps / 2.0);
    const double radius = z * std::sqrt(s.variance);

    // SimDetails.
    OutputObject* factoid = create(manager, "factoid", "SimDetails",
                                   message(kCatalogueLsmeans, kMsgDetails), kFactoidTemplate);
    // Without the factoid the whole report stops, SimResults included.
    if (factoid == nullptr) return;
    auto line = [&](int32_t catalogue, int32_t label, OutputRequestArg value,
                    const char* format, int32_t width) {
        std::vector<OutputRequestArg> args = {string_arg(kPropLabel, message(catalogue, label)),
                                              value};
        // Callers build the value with property 0 as a placeholder and the real property is set
        // here, so the value must remain the second argument.
        args[1].property = kPropAttributeValue;
        if (format != nullptr) args.push_back(text_arg(kPropFormatName, format));
        // A width brings the best-decimals setting with it; text lines pass 0 and send neither.
        if (width > 0) {
            args.push_back(arg_int(kPropFormatWidth, width));
            args.push_back(arg_int(kPropDecimals, kDecimalsBest));
        }
        checked(obj_invoke(factoid, nullptr, kMethodFactoidLine, int32_t(args.size()),
                           args.data()));
    };
    line(kCatalogueLsmeans, kMsgSeed, arg_int(0, s.seed), nullptr, 12);
    // Starts by assuming a control comparison and lets the tests below overwrite that for the
    // other kinds.
    int32_t kind_message = r.sides == kSidesBoth ? kMsgKindControlTwo : kMsgKindControlOne;
    if (r.kind == kCompareMean) kind_message = kMsgKindMean;
    if (r.kind == kCompareAllPairs) kind_message = kMsgKindPairs;
    if (r.kind == kCompareEstimates) kind_message = kMsgKindEstimates;
    line(kCatalogueLsmeans, kMsgComparisons,
         string_arg(0, message(kCatalogueLsmeans, kind_message)), nullptr, 0);
    line(kCatalogueLsmeans, kMsgSamples, arg_double(0, r.nsamples), nullptr, 12);
    line(kCatalogueLsmeans, kMsgAlpha, arg_double(0, o.alpha), nullptr, 6);
    // With the adjustment on, both the requested radius and the one reached are listed; otherwise
    // just the one reached.
    if (r.cvadjust != 0) {
        line(kCatalogueLsmeans, kMsgTargetRadius, arg_double(0, r.acc), nullptr, 6);
        line(kCatalogueLsmeans, kMsgCvRadius, arg_double(0, radius), nullptr, 6);
    } else {
        line(kCatalogueLsmeans, kMsgRadius, arg_double(0, radius), nullptr, 6);
    }
    {
        // As a percentage (the output layer's number formats have none).
        char percent[32];
        // Rounded to a whole percentage: eps = 0.05 gives 95%. The local buffer lives long enough
        // because line completes its request before returning.
        std::snprintf(percent, sizeof percent, "%.0f%%", 100 * (1 - r.eps));
        line(kCatalogueLsmeans, kMsgConfidence, text_arg(0, percent), nullptr, 0);
    }
    if (o.threaded != 0) line(kCatalogueChecks, kMsgGridValue, arg_double(0, o.grid_value),
                              "BEST", 6);
    // The factoid received its template at creation, so closing it is enough; it goes through no
    // Bound.
    checked(obj_invoke(factoid, nullptr, kMethodClose, 0, nullptr));

    // SimResults.
    struct Row {
        // Catalogue message number, or 0 when the label is in text.
        int32_t label;
        int32_t row;  // analytic row after the per-comparison rows; -1 the simulated one
        std::string text;
    };
    std::vector<Row> rows = {{kMsgSimulated, -1, {}}};
    int32_t exact_message = 0;
    // Relies on the control kinds being numbered consecutively from kCompareControlLower to
    // kCompareControl.
    const bool control = r.kind <= kCompareControl && r.kind >= kCompareControlLower;
    const bool two = r.sides == kSidesBoth;
    if (r.kind == kCompareAllPairs) exact_message = r.exact != 0 ? kMsgTukey : kMsgTukeyKramer;
    if (control)
        exact_message = r.exact != 0 ? (two ? kMsgDunnettTwo : kMsgDunnettOne)
                                     : (two ? kMsgHsuTwo : kMsgHsuOne);
    if (r.kind == kCompareMean) exact_message = kMsgNelson;
    // Estimates have no matching exact method, so their table goes from the simulated row straight
    // to Bonferroni.
    if (r.kind != kCompareEstimates && exact_message != 0)
        rows.push_back({exact_message, kSimRowExact, {}});
    rows.push_back({kMsgBonferroni, kSimRowBonferroni, {}});
    rows.push_back({kMsgSidak, kSimRowSidak, {}});
    if (r.kind != kCompareEstimates) rows.push_back({kMsgGt2, kSimRowGt2, {}});
    rows.push_back({kMsgScheffe, kSimRowScheffe, {}});
    // A NaN here changes the label to the normal one; the values still come from the same analytic
    // row.
    rows.push_back({std::isnan(o.df) ? kMsgNormal : kMsgT, kSimRowT, {}});
    // The first QEVAL row reads kSimRowQeval itself and the following ones the rows after it;
    // label 0 selects the text built here.
    for (int32_t q = 1; q <= o.nqeval; ++q)
        rows.push_back({0, kSimRowQeval + q - 1, "QEVAL " + number_text(q)});

    // The Method column is as wide as its longest text.
    std::vector<HostString*> texts;
    // The texts are fetched before the table is created because the width must be known when the
    // column is defined. They stay parallel to rows and are reused when the rows are written.
    int32_t width = kMethodWidth;
    for (const Row& row : rows) {
        HostString* t = row.label != 0 ? message(kCatalogueLsmeans, row.label)
                                       : text_string(row.text);
        texts.push_back(t);
        width = std::max(width, int32_t(hostStringLength(t)));
    }
    OutputObject* table = create(manager, "data", "SimResults",
                                 message(kCatalogueLsmeans, kMsgResults), nullptr);
    if (table == nullptr) return;
    // Sent as text with six decimals: alpha = 0.05 becomes 95.000000.
    attribute(table, "alphaval", std::to_string((1 - o.alpha) * 100));
    attribute(table, "acc", std::to_string(100 * (1 - r.eps)));
    HostString* method = nullptr;
    double quantile = 0, alpha = 0, lower = 0, upper = 0;
    // The column holds the address of the method pointer, so pointing it at another string changes
    // the text of the next row.
    column(table, "Method", kKindText, &method, nullptr, {}, width);
    column(table, "Quantile", kDataKindDouble, &quantile);
    column(table, "Alpha", kDataKindDouble, &alpha);
    // Exact results get no limit columns; lower and upper are still computed below but are then
    // bound to nothing.
    if (r.exact != 0) {
        attribute(table, "halpha", message(kCatalogueLsmeans, kMsgAlphaExact));
    } else {
        attribute(table, "halpha", message(kCatalogueLsmeans, kMsgAlphaLimits));
        column(table, "LowerCL", kDataKindDouble, &lower);
        column(table, "UpperCL", kDataKindDouble, &upper);
    }
    Bound bound(manager, table, kSimResultsTemplate);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Starting from missing keeps a row in the table even when the summary has no values for
        // it.
        double q = missing(), p = missing(), v = missing();
        if (rows[k].row < 0) {
            q = s.quantile;
            p = s.p;
            v = s.variance;
        } else if (s.row != nullptr && r.ncompare + rows[k].row < s.rows) {
            // The analytic rows follow the per-comparison ones: with 6 comparisons, analytic row 2
            // is row 8 of the array and starts at 8 * kSimRowDoubles.
            const double* x = s.row + std::size_t(r.ncompare + rows[k].row) * kSimRowDoubles;
            q = x[kSimRowQuantile];
            p = x[kSimRowP];
            v = x[kSimRowVariance];
        }
        method = texts[k];
        quantile = q;
        // The stored value is the complement of alpha, so 0.95 is shown as 0.05.
        alpha = is_missing(p) ? missing() : 1 - p;
        lower = upper = missing();
        // A missing or negative variance leaves both limits missing and keeps the square root away
        // from negative input.
        if (!is_missing(p) && !is_missing(v) && v >= 0) {
            // Limits are cut to the range of a probability. With alpha 0.001, a standard error of
            // 0.001 and z = 1.96, the lower limit would be -0.00096 and is shown as 0, while the
            // upper is 0.00296.
            lower = std::clamp(alpha - z * std::sqrt(v), 0.0, 1.0);
            upper = std::clamp(alpha + z * std::sqrt(v), 0.0, 1.0);
        }
        bound.row();
    }
    bound.publish();
}

}  // namespace ovr::lsmeans
