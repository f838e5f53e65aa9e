#include "peltrax/driver/item_store.h"

#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/driver_messages.h"
#include "peltrax/driver/driver_slots.h"

namespace ovr::peltrax {
namespace {

using BridgeEntry = int32_t (*)(ItemStoreBridge*, int32_t*);

bool starts_with(const char* word, const char* prefix) {
    return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

// Issues a shared message once for each item-store statement present, in
// the order STORE, SLICE, CODE.
void issue_per_kind(const PelFitContext* ctx, int32_t catalogue, int32_t number, const char* second) {
    const struct {
        bool present;
        const char* word;
    } kinds[] = {{ctx->has_store != 0, "STORE"}, {ctx->has_slice != 0, "SLICE"}, {ctx->has_code != 0, "CODE"}};
    for (const auto& k : kinds)
        if (k.present) hostIssueMessage(catalogue, number, k.word, second);
}

}  // namespace

int32_t item_store_dist(int32_t dist) {
    if (dist >= kDistNormal && dist <= kDistExponential) return dist;
    if (dist == kDistBeta) return 10;
    if (dist == kDistMultinomial) return 11;
    return 0;
}

int32_t item_store_link(int32_t link, int32_t dist, bool ordinal) {
    if (dist == kDistMultinomial && !ordinal) return kLinkGlogit;
    return link >= kLinkIdentity && link <= kLinkGlogit ? link : 0;
}

ItemStoreOp item_store_op(PelFitContext* ctx, int slot) {
    ItemStoreBridge* b = ctx->bridge;
    if (b == nullptr || b->ops == nullptr) return nullptr;
    return b->ops->slot[slot];
}

void close_item_store(PelFitContext* ctx) {
    ItemStoreOp close = item_store_op(ctx, 0);
    if (close == nullptr) return;
    ctx->bridge->ops->slot[0] = nullptr;
    close(ctx->bridge, 0);
}

void register_item_store(PelFitContext* ctx) {
    const abi::StatementListRecord* list = parse_list();
    for (const abi::StatementNode* n = list != nullptr ? list->first : nullptr; n != nullptr; n = n->next) {
        if (starts_with(n->keyword, "ITEMSTORE") || starts_with(n->keyword, "STORE")) ctx->has_store = 1;
        if (starts_with(n->keyword, "CODE")) ctx->has_code = 1;
        if (starts_with(n->keyword, "SLICE")) {
            ctx->has_slice = 1;
            if (abi::node_flag(n, slots::slice::kFlagLogicalStepdown)) ctx->slice_logical_stepdown = 1;
        }
    }
    if (!ctx->has_store && !ctx->has_code && !ctx->has_slice) return;
    ItemStoreBridge* b = proc_new<ItemStoreBridge>(ctx);
    ctx->bridge = b;
    static const char kModule[] = "ovrlmrbr";
    void* entry = nullptr;
    bool failed = hostLoadModule(&b->module, kModule, 3, 1, nullptr, 1) != 0 || b->module == nullptr ||
                  hostModuleInterface(b->module, &entry) != 0;
    if (!failed && entry != nullptr) {
        int32_t scratch = 0;
        failed = reinterpret_cast<BridgeEntry>(entry)(b, &scratch) != 0;
    }
    if (failed) {
        hostLogPrintf("Failed to load %s bridge.", kModule);
        b->ops = nullptr;
    }
    b->output_manager = ctx->output_manager;
    std::memcpy(b->product, "Vell", 4);
    b->product_length = 4;
    std::memcpy(b->procedure, "Peltrax", 7);
    b->procedure_length = 7;
    b->loaded = 1;
    if (!ctx->graphics_enabled) b->no_graphics = 1;
    if (list->first != nullptr && abi::node_flag(list->first, slots::proc::kFlagPlotsNone)) b->plots_none = 1;
    if (ctx->nofit) {
        issue_per_kind(ctx, msg::kCat372, msg::kNotWithNofit, "NOFIT");
        close_item_store(ctx);
        return;
    }
    if (ctx->has_slice && ctx->slice_logical_stepdown) b->logical_stepdown = 1;
    b->store_fit = 1;
    b->cleared302 = 0;
    b->cleared313 = 0;
    if (ctx->has_store) {
        if (ItemStoreOp title = item_store_op(ctx, 1)) title(b, -1, "PROC PELTRAX");
    }
    b->link = item_store_link(ctx->link, ctx->dist, ctx->ordinal_response != 0);
    if (ctx->link == kLinkPower) b->power = ctx->link_exponent;
    b->dist = item_store_dist(ctx->dist);
    if (b->link == 0 || b->dist == 0) {
        issue_per_kind(ctx, msg::kCat505, msg::kNotSupportedByStore, "PELTRAX");
        raise_status(ctx, kStepError);
        close_item_store(ctx);
    }
}

}  // namespace ovr::peltrax
