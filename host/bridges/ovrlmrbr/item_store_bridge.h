// The item store behind the bridge record: what the procedures hand over is
// recorded per BY group; "run" and "store" report the store they write.
#pragma once

#include <cstdint>

#include "common/host/abi/item_store_bridge.h"

// The bridge's interface entry: fills the operation table, the model record
// and the procedure block of the record. 0 on success.
int32_t item_store_bridge_entry(ItemStoreBridge* bridge, void* scratch);

// What the bridge recorded: the store's name, the number of begin-group
// calls, the captured statements it saw and the items added. The first word
// of the record's private bytes points at the bridge's state, which begins
// with its ledger.
struct ItemStoreLedger {
    char store_name[33];
    int32_t groups;
    int32_t statements;  // captured statements seen by initialise
    int32_t items;       // items added (by code or typed)
    int32_t runs;
    int32_t closes;
    int32_t last_codes[16];
};
const ItemStoreLedger* item_store_ledger(const ItemStoreBridge* bridge);

// One row of the store's output data set (STORE OUT=): the BY group (1 for
// the first), the item code, the flag it was added with, the element (from 1
// for a typed item's elements, 0 otherwise), the element's value (missing
// for items added by code) and a statement text. The statements the store
// was initialised with come first: group 0, item 0, element k for the k-th
// statement, its length as the value and its text.
inline constexpr int32_t kItemStoreColumns = 6;
inline constexpr int32_t kItemStoreNumericColumns = 5;
struct ItemStoreRow {
    double group;
    double code;
    double flag;
    double element;
    double value;
    const char* statement;  // null for items
};

// The message numbers of the bridge (catalogue 337).
inline constexpr int32_t kBridgeMsgBadName = 1910;
inline constexpr int32_t kBridgeMsgStored = 1911;
inline constexpr int32_t kBridgeMsgNoName = 1912;
inline constexpr int32_t kBridgeMsgClosed = 1913;
inline constexpr int32_t kBridgeMsgLastStore = 1914;
