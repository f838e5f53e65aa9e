#include "common/effects/model_info.h"

#include <cmath>

#include "common/effects/design_row.h"
#include "common/effects/hypothesis.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::effects {

namespace {

using numeric::packed_index;

std::vector<double>* cached(ModelInfoContext& ctx, int32_t type) {
    for (ModelInfoContext::Node& n : ctx.cache) {
        if (n.type == type) return &n.matrix;
    }
    return nullptr;
}

std::vector<double>& store(ModelInfoContext& ctx, int32_t type, std::vector<double> m) {
    if (std::vector<double>* c = cached(ctx, type)) {
        *c = std::move(m);
        return *c;
    }
    ctx.cache.push_back({type, std::move(m)});
    return ctx.cache.back().matrix;
}

// The q x q response block of a packed matrix of order p + q.
std::vector<double> response_block(const std::vector<double>& M, int32_t p, int32_t q) {
    std::vector<double> out(std::size_t(q) * std::size_t(q + 1) / 2);
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j)
            out[std::size_t(packed_index(i, j))] = M[std::size_t(packed_index(p + i, p + j))];
    return out;
}

}  // namespace

std::vector<double> model_crossproducts(ModelInfoContext& ctx) {
    ModelDesc& md = *ctx.design->md;
    ctx.p = md.column_count;
    const int64_t order = int64_t(ctx.p) + ctx.q;
    if (4.0 * double(order) * double(order + 1) > kCrossproductByteLimit) {
        ctx.messages(kCatalogueChecks, kMsgCrossproductsTooLarge);
        return {};
    }
    std::vector<double> M(std::size_t(order * (order + 1) / 2), 0.0);
    std::vector<double> row(static_cast<std::size_t>(order));
    ctx.observations = 0;
    if (ctx.source.rewind != nullptr) ctx.source.rewind(ctx.source.context);
    double w = 1.0;
    while (ctx.source.next(ctx.source.context, *ctx.design, row.data() + ctx.p, &w)) {
        design_row(*ctx.design, nullptr, nullptr, row.data());
        bool usable = w > 0 && !is_missing(w);
        for (double v : row) usable = usable && !std::isnan(v) && !is_missing(v);
        if (!usable) continue;
        for (int64_t r = 0; r < order; ++r) {
            const double wr = w * row[std::size_t(r)];
            if (wr == 0) continue;
            double* dst = M.data() + packed_index(r, 0);
            for (int64_t c = 0; c <= r; ++c) dst[c] += wr * row[std::size_t(c)];
        }
        ++ctx.observations;
    }
    return M;
}

double* model_matrix_by_type(ModelInfoContext& ctx, int32_t type, int32_t a,
                             std::vector<double>* stored) {
    const int32_t b = a < 0 ? 0 : a;
    const bool by_response = type == kMatSolution || type == kMatErrorSscp ||
                             type == kMatResponseSscp || type == kMatModelSscp;
    if (by_response && b >= ctx.q) {
        // A response index beyond the responses would read past the matrix.
        ctx.messages(kCatalogueEffects, kMsgModelMatrixIndex,
                     {MessageArg::of(a), MessageArg::of(ctx.q)});
        return nullptr;
    }
    switch (type) {
        case kMatCrossproducts: {
            if (std::vector<double>* c = cached(ctx, type)) return c->data();
            std::vector<double> M = model_crossproducts(ctx);
            if (M.empty()) return nullptr;
            return store(ctx, type, std::move(M)).data();
        }
        case kMatSwept: {
            if (std::vector<double>* c = cached(ctx, type)) return c->data();
            if (model_matrix_by_type(ctx, kMatCrossproducts, 0) == nullptr) return nullptr;
            std::vector<double> M = *cached(ctx, kMatCrossproducts);
            DependencyRecord rec;
            const int32_t order = ctx.p + ctx.q;
            rec.n = ctx.p;
            rec.D.assign(std::size_t(ctx.p) * std::size_t(ctx.p), 0.0);
            ctx.pivot.assign(std::size_t(ctx.p), 0);
            std::vector<char> piv(static_cast<std::size_t>(order), numeric::kPivotUnswept);
            std::vector<double> work(static_cast<std::size_t>(order));
            std::vector<double> diag(static_cast<std::size_t>(ctx.p));
            for (int32_t k = 0; k < ctx.p; ++k)
                diag[std::size_t(k)] = M[std::size_t(packed_index(k, k))];
            for (int32_t k = 0; k < ctx.p; ++k)
                ctx.pivot[std::size_t(k)] =
                    sweep_record_dependency(M.data(), k, order, piv.data(), work.data(),
                                            std::fabs(diag[std::size_t(k)]) * ctx.tolerance, &rec);
            store(ctx, kMatDependencies, rec.D);
            return store(ctx, type, std::move(M)).data();
        }
        case kMatDependencies:
            if (model_matrix_by_type(ctx, kMatSwept, 0) == nullptr) return nullptr;
            return cached(ctx, type)->data();
        case kMatSolution: {
            if (std::vector<double>* c = cached(ctx, type))
                return c->data() + std::size_t(b) * std::size_t(ctx.p);
            if (model_matrix_by_type(ctx, kMatSwept, 0) == nullptr) return nullptr;
            const std::vector<double>& S = *cached(ctx, kMatSwept);
            std::vector<double> sol(std::size_t(ctx.q) * std::size_t(ctx.p), 0.0);
            for (int32_t r = 0; r < ctx.q; ++r)
                for (int32_t k = 0; k < ctx.p; ++k)
                    if (ctx.pivot[std::size_t(k)])
                        sol[std::size_t(r * ctx.p + k)] =
                            S[std::size_t(packed_index(ctx.p + r, k))];
            return store(ctx, type, std::move(sol)).data() + std::size_t(b) * std::size_t(ctx.p);
        }
        case kMatErrorSscp:
        case kMatResponseSscp:
        case kMatModelSscp: {
            const std::size_t diag = std::size_t(packed_index(b, b));
            if (std::vector<double>* c = cached(ctx, type)) return c->data() + diag;
            std::vector<double> m;
            if (type == kMatErrorSscp) {
                if (model_matrix_by_type(ctx, kMatSwept, 0) == nullptr) return nullptr;
                m = response_block(*cached(ctx, kMatSwept), ctx.p, ctx.q);
            } else if (type == kMatResponseSscp) {
                if (model_matrix_by_type(ctx, kMatCrossproducts, 0) == nullptr) return nullptr;
                m = response_block(*cached(ctx, kMatCrossproducts), ctx.p, ctx.q);
            } else {
                if (model_matrix_by_type(ctx, kMatErrorSscp, 0) == nullptr ||
                    model_matrix_by_type(ctx, kMatResponseSscp, 0) == nullptr)
                    return nullptr;
                m = *cached(ctx, kMatResponseSscp);
                const std::vector<double>& e = *cached(ctx, kMatErrorSscp);
                for (std::size_t i = 0; i < m.size(); ++i) m[i] -= e[i];
            }
            return store(ctx, type, std::move(m)).data() + diag;
        }
        case kMatFreeAll:
            ctx.cache.clear();
            return nullptr;
        case kMatStore:
            if (stored == nullptr) return nullptr;
            return store(ctx, a, *stored).data();
        default:
            return nullptr;
    }
}

}  // namespace ovr::effects
