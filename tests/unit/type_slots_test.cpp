// The slot rows: every datatype has a full row (a missing slot would be a
// call through null), and the rows' collector layouts agree with the
// datatypes' payloads, so a series a value holds is always marked.
#include "core/types/slots.h"
#include "core/natives.h"
#include "test_boot.h"

#include <gtest/gtest.h>

namespace {

TEST(TypeSlotsTest, EveryDatatypeHasEverySlot) {
    EXPECT_TRUE(type_slots_complete());
    for (int t = 0; t < T_TYPE_COUNT; ++t) {
        SCOPED_TRACE(type_names[t]);
        const TypeSlots& row = type_slots[t];
        EXPECT_NE(row.actions, nullptr);
        EXPECT_NE(row.mold, nullptr);
        EXPECT_NE(row.form, nullptr);
        EXPECT_NE(row.compare, nullptr);
        EXPECT_NE(row.hash, nullptr);
    }
}

// What the collector must follow for each datatype that holds a series or a frame.
TEST(TypeSlotsTest, CollectorLayoutsFollowThePayloads) {
    struct Case { int first, last; MarkLayout layout; };
    const Case cases[] = {
        {T_ERROR, T_ERROR, MarkLayout::object},
        {T_NATIVE, T_ACTION, MarkLayout::native},
        {T_OP, T_OP, MarkLayout::native},
        {T_FUNCTION, T_FUNCTION, MarkLayout::function},
        {T_OBJECT, T_OBJECT, MarkLayout::object},
        {T_PORT, T_PORT, MarkLayout::port},
        {T_SYMBOL, T_SYMBOL, MarkLayout::symbol},
        {T_WORD, T_REFINEMENT, MarkLayout::word},
        {T_BITSET, T_TAG, MarkLayout::bytes},
        {T_IMAGE, T_IMAGE, MarkLayout::image},
        {T_BLOCK, T_LIT_PATH, MarkLayout::cells},
        {T_HASH, T_LIST, MarkLayout::cells_and_index},
        {T_STRUCT, T_STRUCT, MarkLayout::structure},
        {T_LIBRARY, T_LIBRARY, MarkLayout::library},
        {T_ROUTINE, T_ROUTINE, MarkLayout::routine},
    };
    for (const Case& c : cases)
        for (int t = c.first; t <= c.last; ++t) {
            SCOPED_TRACE(type_names[t]);
            EXPECT_EQ(type_slots[t].mark, c.layout);
        }
    for (int t : {T_NONE, T_LOGIC, T_INTEGER, T_DECIMAL, T_MONEY, T_TIME, T_DATE, T_CHAR, T_PAIR, T_EVENT, T_TUPLE,
                  T_DATATYPE, T_UNSET})
        EXPECT_EQ(type_slots[t].mark, MarkLayout::nothing) << type_names[t];
}

// A datatype with no behaviour of its own raises cannot-use through its row.
TEST(TypeSlotsTest, TheDefaultActionsRaiseCannotUse) {
    boot_minimal();
    Value args[2];
    init_value(&args[0], T_UNSET);
    set_none(&args[1]);
    CatchFrame frame;
    try {
        type_slots[T_UNSET].actions(args, A_ADD);
        FAIL() << "unset! answered add";
    } catch (const RaisedError&) {
        frame.restore();
        EXPECT_EQ((int)val_error_code(thrown_error), (int)ERR_CANNOT_USE);
    }
}

}  // namespace
