/*
 * Serves columns held in memory to a levelization context by two routes: an observation cursor
 * (rewind, next, values) and block reads that take row numbers and leave the cursor alone. attach
 * binds both to one source once its columns are in place. Either route finds a column from its
 * variable descriptor through columnOf. Formatted values on both routes are made by formatNumber
 * or formatText and then fitted by put_text, so they agree byte for byte at equal widths. The
 * cursor is the source's row member, which callers may also set directly.
 */
#include "common/levelize/tests/memory_source.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/host/float_utils.h"
#include "common/levelize/level_tables.h"

namespace ovr::levelize::testing {

namespace {

MemorySource* source_of(LevelContext* ctx) { return static_cast<MemorySource*>(ctx->source); }

int32_t mem_rewind(LevelContext* ctx) {
    // One before the first row, so the next mem_next lands on row 0; no values can be read until
    // then.
    source_of(ctx)->row = -1;
    return 1;
}

int32_t mem_next(LevelContext* ctx) {
    MemorySource* s = source_of(ctx);
    // At the last row the cursor stays put, so repeated calls keep returning 0: with 3 rows, row 2
    // gives 2 + 1 >= 3. An empty source ends at once.
    if (s->row + 1 >= s->rows()) return 0;
    ++s->row;
    return 1;
}

void put_text(const std::string& text, char* out, int32_t width) {
    // Blanks go in first and the text over them: in width 4, "ab" becomes "ab" and two blanks,
    // "abcdef" becomes "abcd". No terminating zero is written.
    std::memset(out, ' ', size_t(width));
    std::memcpy(out, text.data(), std::min<size_t>(text.size(), size_t(width)));
}

double value_of(MemorySource* s, const HostVarDescriptor* v) {
    int32_t c = s->columnOf(v);
    // A text column, or a descriptor that does not belong to this source, reads as missing rather
    // than failing.
    if (c < 0 || !s->column(c).numeric) return missing_value();
    return s->column(c).numbers[size_t(s->row)];
}

int32_t mem_values(LevelContext* ctx, const char* letters, ...) {
    va_list args;
    va_start(args, letters);
    LetterRequest r = take_letter_pointers(letters, args);
    va_end(args);
    MemorySource* s = source_of(ctx);
    ModelDesc* m = ctx->model;
    normalise_weight_count(ctx);
    if (r.z)
        for (size_t j = 0; j < m->cont_vars.size(); ++j) r.z[j] = value_of(s, m->cont_vars[j].var);
    // Numeric and text variables are numbered separately, while r.c goes by i. For numeric, text,
    // numeric the raw values land in u[0], b[0] and u[1].
    size_t nu = 0, nb = 0;
    for (size_t i = 0; i < m->class_vars.size(); ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        int32_t c = s->columnOf(e.var);
        // A variable without a column takes no slot in u or b, and its formatted buffer keeps what
        // it held.
        if (c < 0) continue;
        const MemColumn& col = s->column(c);
        if (r.c && r.c[i]) {
            std::string t = col.numeric
                                ? s->formatNumber(c, col.numbers[size_t(s->row)], e.level_width)
                                : s->formatText(col.texts[size_t(s->row)], e.level_width);
            put_text(t, r.c[i], e.level_width);
        }
        if (col.numeric) {
            if (r.u) r.u[nu] = col.numbers[size_t(s->row)];
            ++nu;
        } else {
            if (r.b) put_text(col.texts[size_t(s->row)], r.b[nb].buffer, int32_t(r.b[nb].length));
            ++nb;
        }
    }
    if (r.y)
        for (int32_t k = 0; k < ctx->responseCount; ++k)
            r.y[k] = value_of(s, ctx->responses[k].var);
    if (r.w && ctx->weightCount > 0) {
        std::vector<double> w(static_cast<size_t>(ctx->weightCount));
        for (int32_t k = 0; k < ctx->weightCount; ++k)
            w[size_t(k)] = value_of(s, ctx->weights[k].var);
        *r.w = average_weights(w.data(), ctx->weightCount);
    }
    if (r.f && ctx->freqVar) *r.f = value_of(s, ctx->freqVar->var);
    // The extra variables are refreshed in the context's own entries on each call, whatever
    // letters were asked for.
    if (ctx->extraVarA) ctx->extraVarA->value = value_of(s, ctx->extraVarA->var);
    if (ctx->extraVarB) ctx->extraVarB->value = value_of(s, ctx->extraVarB->var);
    if (ctx->extraVarC) ctx->extraVarC->value = value_of(s, ctx->extraVarC->var);
    return 1;
}

int32_t mem_format(void* state, int32_t classIndex, double number, const char* bytes,
                   uint32_t length, char* out, int32_t width) {
    auto* pair = static_cast<std::pair<MemorySource*, LevelContext*>*>(state);
    MemorySource* s = pair->first;
    // Incrementing and reading in one atomic step gives concurrent callers distinct call numbers.
    int64_t calls = ++s->formatCalls;
    // With failFormatAfter at 2, calls 1 and 2 succeed and call 3 returns 3; at 0 the first call
    // already fails. This test comes before the one for exitStep, so failure wins when both apply.
    if (s->failFormatAfter >= 0 && calls > s->failFormatAfter) return 3;
    if (s->exitFormatAfter >= 0 && calls > s->exitFormatAfter && s->exitStep) s->exitStep(5);
    const ModelVarEntry& e = pair->second->model->class_vars[size_t(classIndex)];
    int32_t c = s->columnOf(e.var);
    // Non-null bytes select the text route and number is then ignored.
    std::string t = bytes ? s->formatText(std::string(bytes, length), width)
                          : s->formatNumber(c, number, width);
    put_text(t, out, width);
    return 0;
}

bool mem_numbers(void* state, const HostVarDescriptor* var, int64_t first, int32_t count,
                 double* out) {
    // The state here is the source itself, whereas mem_format receives a pair that also carries
    // the context.
    auto* s = static_cast<MemorySource*>(state);
    int32_t c = s->columnOf(var);
    if (c < 0 || !s->column(c).numeric) return false;
    // The caller must keep first + count within the rows. A count of zero still succeeds, without
    // touching out.
    if (count > 0) std::memcpy(out, s->column(c).numbers.data() + first, size_t(count) * 8);
    return true;
}

bool mem_texts(void* state, const HostVarDescriptor* var, int64_t first, int32_t count, char* out,
               int32_t width) {
    auto* s = static_cast<MemorySource*>(state);
    int32_t c = s->columnOf(var);
    if (c < 0 || s->column(c).numeric) return false;
    // Cells are packed at a fixed width without separators: "a" and "bcde" in width 3 fill six
    // bytes, "a", two blanks, then "bcd".
    for (int32_t r = 0; r < count; ++r)
        put_text(s->column(c).texts[size_t(first + r)], out + size_t(r) * size_t(width), width);
    return true;
}

bool mem_formatted(void* state, const ModelVarEntry& e, int64_t row, char* out, int32_t width) {
    auto* s = static_cast<MemorySource*>(state);
    int32_t c = s->columnOf(e.var);
    if (c < 0) return false;
    const MemColumn& col = s->column(c);
    std::string t = col.numeric ? s->formatNumber(c, col.numbers[size_t(row)], width)
                                : s->formatText(col.texts[size_t(row)], width);
    put_text(t, out, width);
    return true;
}

}  // namespace

std::string default_number_text(double value) {
    if (is_missing(value)) return ".";
    char buf[64];
    // The bound keeps the cast to int64_t in range, and infinities fail it. So 3.0 gives "3",
    // while 1e15 falls through to "%.12g" and gives "1e+15".
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        auto r = std::to_chars(buf, buf + sizeof buf, int64_t(value));
        return std::string(buf, r.ptr);
    }
    std::snprintf(buf, sizeof buf, "%.12g", value);
    return buf;
}

int32_t MemorySource::addNumeric(const std::string& name, std::vector<double> values,
                                 FormatFn format) {
    auto c = std::make_unique<MemColumn>();
    c->name = name;
    c->numeric = true;
    c->numbers = std::move(values);
    c->format = format;
    c->desc.type = kHostVarNumeric;
    c->desc.length = 8;
    c->desc.default_width = 12;
    if (format) c->desc.format_name_length = 4;
    columns_.push_back(std::move(c));
    // The descriptor points into the column's own name, so the name must not change afterwards.
    // Columns are allocated one by one, which keeps descriptor addresses valid as columns_ grows.
    MemColumn& col = *columns_.back();
    col.desc.name = col.name.c_str();
    col.desc.name_length = int16_t(col.name.size());
    // Variable numbers start at 1 but the returned column index at 0; columnOf converts between
    // them.
    col.desc.var_number = int32_t(columns_.size());
    return int32_t(columns_.size() - 1);
}

int32_t MemorySource::addText(const std::string& name, std::vector<std::string> values,
                              int32_t length) {
    auto c = std::make_unique<MemColumn>();
    c->name = name;
    c->numeric = false;
    c->length = length;
    c->texts = std::move(values);
    c->desc.type = kHostVarCharacter;
    c->desc.length = length;
    c->desc.default_width = int16_t(length);
    columns_.push_back(std::move(c));
    MemColumn& col = *columns_.back();
    col.desc.name = col.name.c_str();
    col.desc.name_length = int16_t(col.name.size());
    col.desc.var_number = int32_t(columns_.size());
    return int32_t(columns_.size() - 1);
}

int64_t MemorySource::rows() const {
    if (columns_.empty()) return 0;
    // The first column speaks for the whole source, so the columns must be of equal length.
    const MemColumn& c = *columns_[0];
    return int64_t(c.numeric ? c.numbers.size() : c.texts.size());
}

int32_t MemorySource::columnOf(const HostVarDescriptor* v) const {
    if (!v) return -1;
    int32_t n = v->var_number - 1;
    // The number alone is not enough: comparing addresses rejects a descriptor of another source,
    // or a copy, that carries the same number.
    return n >= 0 && n < int32_t(columns_.size()) && &columns_[size_t(n)]->desc == v ? n : -1;
}

std::string MemorySource::formatNumber(int32_t column, double value, int32_t width) const {
    const MemColumn& c = *columns_[size_t(column)];
    std::string t = c.format ? c.format(value) : default_number_text(value);
    // Pads on the left only, so 2.5 in width 6 gets three leading blanks. Longer text is returned
    // whole and cut later by put_text.
    if (int32_t(t.size()) < width) t = std::string(size_t(width) - t.size(), ' ') + t;
    return t;
}

std::string MemorySource::formatText(const std::string& value, int32_t width) const {
    (void)width;
    return value;
}

void MemorySource::attach(LevelContext* ctx) {
    ctx->source = this;
    ctx->rewind = mem_rewind;
    ctx->nextObservation = mem_next;
    ctx->observationValues = mem_values;
    ctx->formatValue = mem_format;
    // The context keeps a pointer into this object, so the source must outlive its use. There is
    // one pair per source: attaching a second context redirects the first one's formatting to it.
    formatState_ = {this, ctx};
    ctx->formatState = &formatState_;
    // Row counts are taken now, so rows have to be complete before attach.
    ctx->observationCount = rows();
    access.state = this;
    access.rows = rows();
    access.numbers = mem_numbers;
    access.texts = mem_texts;
    access.formatted = mem_formatted;
    ctx->columns = &access;
}

}  // namespace ovr::levelize::testing
