/*
 * Builds a table row by row as CSV text, either kept in memory or sent to a temporary file that
 * commit renames into place. The calls run in order: begin, attach or add_variable, end_variables,
 * gather_row for each row, then commit or abort. Both kinds of column meet in add, which settles
 * the names; gather_row later reads each value from the source data set or the bound cell. buf_
 * holds the bytes not yet written for a file, or the whole table in memory, and failed_ refuses
 * further rows once an open or a write has failed.
 */
#include "host/data/output_data_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/core/safe_files.h"
#include "host/data/csv_load.h"
#include "host/data/names.h"
#include "host/text/missing_kinds.h"

namespace host::data {

namespace {
constexpr size_t kFlushBytes = size_t(1) << 20;
constexpr int32_t kOutError = -1;
constexpr mode_t kOutputMode = 0644;
}  // namespace

// Doubling inner quotes lets commas, quotes and line breaks stand inside a field: a"b is written
// as "a""b".
void append_quoted(std::string_view text, std::string& out) {
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

OutputDataSet::OutputDataSet(std::string member, const Directory* dir)
    : member_(upper_name(member)), dir_(dir) {
    handle.magic = kHostDataSetMagic;
    handle.flags = kHostDataSetHostRequests;
    handle.kind = kHandleKindOutput;
    handle.write_routine = [](HostDataRequest*) -> int32_t {
        return 0;
    };  // rows land at gather time
    // The handle and the record carry a raw pointer back to this object, which from_handle and
    // from_record follow. The class cannot be copied, so the pointer holds for the object's
    // lifetime.
    handle.host = this;
    record.magic = kHostOutRecordMagic;
    record.host = this;
}

// An object destroyed before commit closes and removes its temporary file here. After a successful
// commit the renames have already taken the temporary names, so nothing is left to remove.
OutputDataSet::~OutputDataSet() { abort(); }

OutputDataSet* OutputDataSet::from_handle(const void* h) {
    const auto* p = static_cast<const HostDataSet*>(h);
    if (!p || p->magic != kHostDataSetMagic || p->kind != kHandleKindOutput || !p->host)
        return nullptr;
    return static_cast<OutputDataSet*>(p->host);
}

OutputDataSet* OutputDataSet::from_record(const void* h) {
    const auto* r = static_cast<const HostRecordHandle*>(h);
    if (!r || r->magic != kHostOutRecordMagic || !r->host) return nullptr;
    auto* o = static_cast<OutputDataSet*>(r->host);
    // Only the record embedded in the object is accepted: a byte copy elsewhere has the same magic
    // and host but another address, and gives null.
    return &o->record == r ? o : nullptr;
}

int32_t OutputDataSet::begin(int32_t count, int32_t flags) {
    if (defined_) return 0;
    defining_ = true;
    unique_ = (flags & kHostOutUniqueNames) != 0;
    // The count only reserves room; more or fewer variables may follow, and those already added
    // are kept.
    if (count > 0) vars_.reserve(size_t(count));
    return 0;
}

int32_t OutputDataSet::add(std::unique_ptr<Variable> v, DataSet* src, int32_t src_var,
                           const void* loc) {
    int32_t status = kHostStatusOk;
    if (!is_valid_name(v->name)) {
        // The number is the position the variable would take: a bad name after two variables
        // becomes VAR3.
        v->name = "VAR" + std::to_string(vars_.size() + 1);
        status = kHostStatusRenamed;
    }
    auto taken = [&](const std::string& n) {
        for (const OutVar& o : vars_) {
            if (names_equal(o.meta->name, n)) return true;
        }
        return false;
    };
    if (!unique_ && taken(v->name)) {
        // Without unique names the new variable takes the place of the
        // earlier one of its name, which the data set no longer carries.
        std::erase_if(vars_, [&](const OutVar& o) { return names_equal(o.meta->name, v->name); });
    } else if (taken(v->name)) {
        // Numbers are tried from 1 until a name is free: with X and X1 taken, the next X becomes
        // X2. The base is cut to make room for the suffix, so a 32-byte name keeps its first 31
        // bytes before "1" and stays within the limit.
        const std::string base = v->name;
        for (int k = 1;; ++k) {
            const std::string suffix = std::to_string(k);
            std::string cand = base.substr(0, kMaxNameLength - suffix.size()) + suffix;
            if (!taken(cand)) {
                v->name = cand;
                break;
            }
        }
        status = kHostStatusRenamed;
    }
    OutVar o;
    o.meta = std::move(v);
    o.src = src;
    o.src_var = src_var;
    o.location = loc;
    vars_.push_back(std::move(o));
    // All columns are renumbered from 1, because replacing an earlier variable moves the ones
    // behind it forward while the new one goes last.
    for (size_t i = 0; i < vars_.size(); ++i) vars_[i].meta->refresh_descriptor(int32_t(i + 1));
    return status;
}

// Copies only the description of each variable; gather_row reads the values from `in` later, so
// `in` must outlive the last row. A bad number ends the loop with an error, but the variables
// attached before it stay.
int32_t OutputDataSet::attach(DataSet* in, const int32_t* list, int32_t count) {
    if (defined_) return 0;
    if (!in || count < 0) return kOutError;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t n = list ? list[i] : i + 1;
        const Variable* src = in->var(n);
        if (!src) return kOutError;
        auto v = std::make_unique<Variable>();
        v->name = src->name;
        v->label = src->label;
        v->type = src->type;
        v->length = src->length;
        v->format = src->format;
        v->format_attached = src->format_attached;
        v->integer_valued = src->integer_valued;
        add(std::move(v), in, n, nullptr);
    }
    return 0;
}

int32_t OutputDataSet::add_variable(const HostVarDescriptor* d, const void* location) {
    if (defined_) return 0;
    if (!d) return kOutError;
    auto v = std::make_unique<Variable>();
    // Names and labels come with a byte count and may be blank-padded, so trailing blanks are cut:
    // "AGE   " becomes "AGE".
    if (d->name && d->name_length > 0) v->name.assign(d->name, size_t(d->name_length));
    while (!v->name.empty() && v->name.back() == ' ') v->name.pop_back();
    if (d->label && d->label_length > 0) v->label.assign(d->label, size_t(d->label_length));
    while (!v->label.empty() && v->label.back() == ' ') v->label.pop_back();
    v->type = d->type == kHostVarCharacter ? VarType::kCharacter : VarType::kNumeric;
    if (v->type == VarType::kCharacter) {
        const int32_t len = d->length > 0 ? d->length : d->length2;
        // A missing or negative length becomes 1, so a character variable has at least one byte.
        v->length = std::clamp(len, 1, kMaxCharWidth);
    } else {
        v->length = 8;
    }
    // Rebuilds the format's text from its parts so that parse_format can judge it: "BEST" with
    // width 12 gives "BEST12.", and no name with width 8 and 2 decimals gives "8.2".
    if (d->format_name_length > 0 || d->format_width > 0) {
        std::string t = d->format_name && d->format_name_length > 0
                            ? std::string(d->format_name, size_t(d->format_name_length))
                            : std::string();
        while (!t.empty() && t.back() == ' ') t.pop_back();
        if (d->format_width > 0) t += std::to_string(d->format_width);
        t += '.';
        if (d->format_decimals > 0) t += std::to_string(d->format_decimals);
        // A format that does not parse, or a character format on a number or the reverse, is
        // dropped without an error; the variable is then added with no format attached.
        if (auto f = parse_format(t); f && ((f->kind == FormatKind::kChar) == !v->is_numeric())) {
            v->format = *f;
            v->format_attached = true;
        }
    }
    return add(std::move(v), nullptr, 0, location);
}

// Member "FIT" with ".csv" gives ".fit.csv.tmp". The name lies in the target's own directory, so
// the final rename stays within one file system.
std::string OutputDataSet::temp_name(std::string_view ext) const {
    std::string t(1, '.');
    t.append(lower_name(member_)).append(ext).append(".tmp");
    return t;
}

int32_t OutputDataSet::end_variables(Diagnostic* err) {
    if (defined_) return 0;
    defining_ = false;
    defined_ = true;
    buf_.clear();
    // The header line is queued like a row, so it goes out with the first flush or opens the
    // in-memory text.
    for (size_t i = 0; i < vars_.size(); ++i) {
        if (i) buf_.push_back(',');
        buf_ += vars_[i].meta->name;
    }
    buf_.push_back('\n');
    if (!dir_) return 0;
    const std::string tmp = temp_name(".csv");
    ::unlinkat(dir_->fd(), tmp.c_str(), 0);  // a leftover of an interrupted run
    // O_EXCL makes the open fail if the name exists again, so an existing file is not written into
    // and a link is not followed.
    fd_ = ::openat(dir_->fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   kOutputMode);
    if (fd_ < 0) {
        failed_ = true;
        if (err) {
            err->number = DataMsg::kOutputFailed;
            err->subject = member_;
            err->detail = dir_->path() + "/" + tmp + ": " + std::strerror(errno);
        }
        return kOutError;
    }
    holdTemporary(dir_->path() + "/" + tmp);
    return 0;
}

int32_t OutputDataSet::gather_row() {
    if (!defined_ || failed_) return kOutError;
    for (size_t i = 0; i < vars_.size(); ++i) {
        if (i) buf_.push_back(',');
        const OutVar& o = vars_[i];
        const Variable& m = *o.meta;
        if (o.src) {
            const Variable* s = o.src->var(o.src_var);
            // A source with no current observation gives a missing number or an empty text instead
            // of reading a row that is not there.
            const bool cur = o.src->cursor.has_current();
            if (s->is_numeric()) {
                append_shortest(
                    cur ? s->num[size_t(o.src->cursor.row())] : text::missing_value('.'), buf_);
            } else {
                append_quoted(cur ? s->chr.at(size_t(o.src->cursor.row())) : std::string_view(),
                              buf_);
            }
        } else if (m.is_numeric()) {
            double x = text::missing_value('.');
            // Copied bytewise, as the caller's cell need not be aligned for a double. An unbound
            // cell stays missing.
            if (o.location) std::memcpy(&x, o.location, sizeof x);
            append_shortest(x, buf_);
        } else {
            std::string_view t;
            // The cell must have the variable's full length readable. The text then ends at the
            // first NUL and loses trailing blanks: "AB  " of length 4 is written as "AB".
            if (o.location)
                t = std::string_view(static_cast<const char*>(o.location), size_t(m.length));
            const size_t nul = t.find('\0');
            if (nul != std::string_view::npos) t = t.substr(0, nul);
            while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
            append_quoted(t, buf_);
        }
    }
    buf_.push_back('\n');
    ++rows_;
    // Only file data sets are flushed on the way, once a mebibyte has gathered; in memory the
    // buffer must keep every row for to_data_set.
    if (dir_ && buf_.size() >= kFlushBytes && !flush(nullptr)) return kOutError;
    return 0;
}

bool OutputDataSet::flush(Diagnostic* err) {
    // With no file open the buffer is left alone, which keeps the text of an in-memory data set.
    if (fd_ < 0) return !failed_;
    if (!write_all(fd_, buf_.data(), buf_.size())) {
        failed_ = true;
        // Kept because gather_row passes no Diagnostic; the flush in commit can then still report
        // the cause.
        error_ = std::strerror(errno);
    }
    buf_.clear();
    if (failed_ && err) {
        err->number = DataMsg::kOutputFailed;
        err->subject = member_;
        err->detail = error_.empty() ? std::string("an earlier write failed") : error_;
    }
    return !failed_;
}

// Nothing appears under the final names until all bytes are written and both files have closed
// without error. In-memory data sets have nothing to do here.
bool OutputDataSet::commit(Diagnostic* err) {
    if (!dir_) return true;
    if (!defined_) {
        // Nothing was defined: an empty data set is not written.
        return true;
    }
    if (!flush(err)) {
        abort();
        return false;
    }
    if (outputWriteFails()) {
        abort();
        if (err) {
            err->number = DataMsg::kOutputFailed;
            err->subject = member_;
            err->detail = std::strerror(ENOSPC);
        }
        return false;
    }
    // Sidecar with types, lengths, formats and labels.
    const std::string meta = meta_text();
    const std::string tmp_meta = temp_name(".csv.meta");
    ::unlinkat(dir_->fd(), tmp_meta.c_str(), 0);
    const int mfd = ::openat(dir_->fd(), tmp_meta.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOutputMode);
    bool ok = mfd >= 0 && write_all(mfd, meta.data(), meta.size());
    if (mfd >= 0) ok = (::close(mfd) == 0) && ok;
    // Like the listing and the other outputs, the data set is written in full
    // and then renamed over the target, so a reader never sees half of it; it
    // is not forced to the disk (a sync of every small table cost more time
    // than the fit that made it).
    ok = (::close(fd_) == 0) && ok;
    // Marks the descriptor as closed, so that a later abort does not close a number the system may
    // have reused.
    fd_ = -1;
    const std::string final_csv = lower_name(member_) + ".csv";
    const std::string final_meta = final_csv + ".meta";
    // The sidecar is renamed first, and the CSV follows only if that worked, so a new CSV does not
    // appear before its types and formats.
    ok = ok && ::renameat(dir_->fd(), tmp_meta.c_str(), dir_->fd(), final_meta.c_str()) == 0;
    ok =
        ok && ::renameat(dir_->fd(), temp_name(".csv").c_str(), dir_->fd(), final_csv.c_str()) == 0;
    releaseTemporary(dir_->path() + "/" + temp_name(".csv"));
    if (!ok) {
        const int e = errno;
        ::unlinkat(dir_->fd(), temp_name(".csv").c_str(), 0);
        ::unlinkat(dir_->fd(), tmp_meta.c_str(), 0);
        if (err) {
            err->number = DataMsg::kOutputFailed;
            err->subject = member_;
            err->detail = std::strerror(e);
        }
        return false;
    }
    return true;
}

// May be called again: a closed descriptor is skipped, and unlinking a name that is gone does no
// harm. Afterwards gather_row refuses rows.
void OutputDataSet::abort() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (dir_ && defined_) {
        ::unlinkat(dir_->fd(), temp_name(".csv").c_str(), 0);
        ::unlinkat(dir_->fd(), temp_name(".csv.meta").c_str(), 0);
        releaseTemporary(dir_->path() + "/" + temp_name(".csv"));
    }
    failed_ = true;
}

std::string OutputDataSet::meta_text() const {
    std::string meta = "name,type,length,format,label\n";
    for (const OutVar& o : vars_) {
        const Variable& m = *o.meta;
        // A line looks like AGE,num,8,BEST12.,"Age"; the format and label stay empty when there is
        // none, but their commas remain.
        meta += m.name;
        meta += m.is_numeric() ? ",num," : ",char,";
        meta += std::to_string(m.length);
        meta += ',';
        if (m.format_attached) meta += m.format.text();
        meta += ',';
        if (!m.label.empty()) append_quoted(m.label, meta);
        meta += '\n';
    }
    return meta;
}

std::unique_ptr<DataSet> OutputDataSet::to_data_set() const {
    if (dir_ || !defined_) return nullptr;
    // Works only because an in-memory buffer is not flushed and still starts with the header. Each
    // call parses the text anew.
    auto ds = load_text(buf_, meta_text(), member_);
    ds->library = "WORK";
    return ds;
}

HostVarDescriptor* OutputDataSet::descriptor(int32_t n) {
    if (n < 1 || size_t(n) > vars_.size()) return nullptr;
    // The Variable is held on the heap, so this pointer survives growth of the list, but not the
    // replacement of the variable by a later one of the same name.
    return &vars_[size_t(n - 1)].meta->desc;
}

}  // namespace host::data
