// The value cell's payload layouts: each constructor puts its parts where
// the layout's readers find them, the partial setters leave the other parts
// alone, and no code outside the accessors can reach the payload words.
#include "core/value.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// Asking inside a `requires` expression on a template parameter turns a private member into a
// plain false; the same access written directly on `Value` would stop the build. One reachable
// word is enough to make the result true.
template <typename T>
constexpr bool payload_reachable = requires(T& v) { v.w1; } || requires(T& v) { v.w2; } || requires(T& v) { v.w3; };
static_assert(!payload_reachable<Value>, "the payload words are private to value.h's accessors");
static_assert(sizeof(Value) == 16 && std::is_trivially_copyable_v<Value>, "cells are copied as 16 bytes");

TEST(ValueCellTest, FunctionLayoutsRoundTrip) {
    Value f;
    // Each part gets a different number, so a setter that puts one part in another's word shows up
    // in the reads below.
    set_function_value(&f, T_FUNCTION, 0x10, 0x20, 0x30);
    EXPECT_EQ(val_type(&f), T_FUNCTION);
    EXPECT_EQ(val_func_spec(&f), 0x10u);
    EXPECT_EQ(val_func_frame(&f), 0x20u);
    EXPECT_EQ(val_func_body(&f), 0x30u);
    // The flag is set before the frame and body are replaced, so that the last check proves both
    // setters leave it alone.
    set_val_new_line(&f, true);
    set_val_func_frame(&f, 0x21);
    set_val_func_body(&f, 0x31);
    EXPECT_EQ(val_func_spec(&f), 0x10u);
    EXPECT_EQ(val_func_frame(&f), 0x21u);
    EXPECT_EQ(val_func_body(&f), 0x31u);
    EXPECT_TRUE(val_new_line(&f));  // a rebound copy keeps its flags

    // The number of a native is its own index, while actions and operators both carry an action
    // number; the read below picks the accessor by type.
    struct { uint8_t type; uint32_t number; } builtins[] = {{T_NATIVE, 7}, {T_ACTION, A_SORT}, {T_OP, A_ADD}};
    for (auto& b : builtins) {
        Value n;
        set_native_value(&n, b.type, 0x40, 0x50, b.number);
        EXPECT_EQ(val_type(&n), b.type);
        EXPECT_EQ(val_func_spec(&n), 0x40u);
        EXPECT_EQ(val_func_frame(&n), 0x50u);
        EXPECT_EQ(b.type == T_NATIVE ? val_native_index(&n) : val_action_num(&n), b.number);
    }
}

TEST(ValueCellTest, ObjectErrorAndDatatypeLayoutsRoundTrip) {
    Value o;
    set_object_cell(&o, 0x100, 0x200);
    EXPECT_EQ(val_type(&o), T_OBJECT);
    EXPECT_EQ(val_object_frame(&o), 0x100u);
    EXPECT_EQ(val_object_series(&o), 0x200u);
    // Clearing the series must leave the frame part as it was.
    set_val_object_series(&o, 0);
    EXPECT_EQ(val_object_frame(&o), 0x100u);
    EXPECT_EQ(val_object_series(&o), 0u);

    Value e;
    set_object_cell(&e, 0x100, 0x300);
    // An error cell is made here by retagging an object cell. `set_error_identity` then replaces
    // the frame (0x100 becomes 0x110) and sets the code, but leaves the series.
    set_val_type(&e, T_ERROR);
    set_error_identity(&e, 0x110, 402);
    EXPECT_EQ(val_error_frame(&e), 0x110u);
    EXPECT_EQ(val_error_series(&e), 0x300u);  // kept from the prototype
    EXPECT_EQ(val_error_code(&e), 402);
    EXPECT_FALSE(is_signal(&e));
    // The code alone decides whether the error is a signal: 402 is not, 1 is.
    set_error_identity(&e, 0x110, 1);
    EXPECT_TRUE(is_signal(&e));

    Value d;
    set_datatype_value(&d, T_INTEGER, 0, 0);
    EXPECT_EQ(val_datatype(&d), T_INTEGER);
    EXPECT_EQ(val_datatype_low(&d), 0);
    // A datatype cell can also stand for a range of types: here its low and high ends are
    // `T_STRING` and `T_TAG`. The single type above has 0 as its low end.
    set_datatype_value(&d, T_ANY_STRING, T_STRING, T_TAG);
    EXPECT_EQ(val_datatype(&d), T_ANY_STRING);
    EXPECT_EQ(val_datatype_low(&d), T_STRING);
    EXPECT_EQ(val_datatype_high(&d), T_TAG);
}

TEST(ValueCellTest, KeySymbolAndWordLayoutsRoundTrip) {
    Value k;
    // 12 is the spelling's own symbol and 9 its canon. The types index starts at 0, and setting it
    // later must not disturb the canon.
    set_frame_key(&k, T_REFINEMENT, 12, 9);
    EXPECT_EQ(val_type(&k), T_REFINEMENT);
    EXPECT_FALSE(is_word_bound(&k));
    EXPECT_EQ(key_sym(&k), 12u);
    EXPECT_EQ(val_word_sym(&k), 12u);  // a key reads as the unbound word it is
    EXPECT_EQ(key_canon(&k), 9u);
    EXPECT_EQ(key_types_index(&k), 0u);
    set_key_types_index(&k, 5);
    EXPECT_EQ(key_types_index(&k), 5u);
    EXPECT_EQ(key_canon(&k), 9u);

    Value r;
    // A new record starts with 0 as its next variant. The two setters below change the link and
    // the canon separately, and the name series must survive both.
    set_symbol_record(&r, 3, 0x400);
    EXPECT_EQ(val_type(&r), T_SYMBOL);
    EXPECT_EQ(symbol_record_canon(&r), 3u);
    EXPECT_EQ(symbol_record_next_variant(&r), 0u);
    EXPECT_EQ(symbol_record_name(&r), 0x400u);
    set_symbol_record_next_variant(&r, 8);
    set_symbol_record_canon(&r, 4);
    EXPECT_EQ(symbol_record_canon(&r), 4u);
    EXPECT_EQ(symbol_record_next_variant(&r), 8u);
    EXPECT_EQ(symbol_record_name(&r), 0x400u);

    Value w;
    init_value(&w, T_WORD);
    // The symbol is set before the binding, so the checks show that binding the word to frame
    // 0x500 at index 2 keeps symbol 21.
    set_val_word_sym(&w, 21);
    set_word_binding(&w, 0x500, 2);
    EXPECT_TRUE(is_word_bound(&w));
    EXPECT_EQ(val_word_sym(&w), 21u);
    EXPECT_EQ(val_word_frame(&w), 0x500u);
    EXPECT_EQ(val_word_index(&w), 2u);
}

TEST(ValueCellTest, EventsAndPayloadComparisons) {
    Value a, b;
    // The first four numbers are single bytes that share one word; the offset and the time follow
    // as whole words.
    set_event_value(&a, 5, 'x', 0, 2, 0x00030004, 99);
    EXPECT_EQ(val_type(&a), T_EVENT);
    const uint8_t* bytes = event_bytes(static_cast<const Value*>(&a));
    EXPECT_EQ(bytes[0], 5);
    EXPECT_EQ(bytes[1], 'x');
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 2);
    EXPECT_EQ(val_event_offset(&a), 0x00030004u);
    EXPECT_EQ(val_event_time(&a), 99u);

    b = a;
    EXPECT_TRUE(same_payload(&a, &b));
    EXPECT_EQ(compare_payload(&a, &b), 0);
    // Only the time differs, 99 against 100, so the comparison has to reach the last word to order
    // the two events.
    set_event_value(&b, 5, 'x', 0, 2, 0x00030004, 100);
    EXPECT_FALSE(same_payload(&a, &b));
    EXPECT_LT(compare_payload(&a, &b), 0);
    // 5 against 6 in the first byte puts `a` below `b`, although both later words of `a` are
    // larger (0x00030004 and 99 against 0).
    set_event_value(&b, 6, 'x', 0, 2, 0, 0);  // the first word decides first
    EXPECT_LT(compare_payload(&a, &b), 0);
    EXPECT_GT(compare_payload(&b, &a), 0);

    // `constexpr` makes the compiler build this cell, so `none_cell` has to stay usable in
    // constant expressions.
    constexpr Value none = none_cell();
    EXPECT_TRUE(is_none(&none));
    EXPECT_EQ(val_int(&none), 0);
}

}  // namespace
