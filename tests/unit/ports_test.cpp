// The port layer seen from native code: close releases the port's buffers,
// streams, open-ports entry and action frames; the collector closes a dropped
// port once; nested actions keep their own frames; shut-down closes every
// port even when one close fails; line-end conversions and URL fields.
#include "test_boot.h"
#include "core/gc.h"
#include "ports/port.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The tests open, use and close ports from native code or through short scripts, then compare the
// port layer's counters with their values beforehand. Most use a device defined here, test_device,
// whose answers depend on the action and on the text in the port's user-data field.
// register_test_device has to run before open_test_port, which makes such a port and opens it;
// do_port_action then brings each action to the device. The counters and the open list outlast a
// single test, so tests work with differences and close what they open.
struct PortTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(boot_full()); }
};

// Takes the length from the value, so zero bytes inside the text are kept.
std::string text_of(const Value* v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

// Returns a copy of the result cell. The copy does not keep a series alive by itself, so callers
// push it on the protect stack before going on.
Value evaluate(const char* source) { return *do_string_global(source); }

// Anything but an integer gives -1, so a test cannot use this to expect -1 itself.
int32_t integer_of(const char* source) {
    Value v = evaluate(source);
    return is_type(&v, T_INTEGER) ? val_int(&v) : -1;
}

template <typename F>
int raised_code(F f) {
    // Built before f runs, so that restore can go back to the state from before the throw. Without
    // an error the function returns 0.
    CatchFrame frame;
    try {
        f();
    } catch (const RaisedError&) {
        frame.restore();
        return val_error_code(thrown_error);
    }
    return 0;
}

// ---- a device of this test: counts what it is asked, fails on request -------------------

int closes = 0;
// The action depth seen by the inner query, or -1 while none has run.
int nested_depth_seen = -1;
// When set, the next query runs another query on this port from inside itself.
Value* nested_target = nullptr;

// Checks the type first, since the field need not hold a string.
bool user_data_is(const Value* port, const char* text) {
    const Value* v = port_field(port, PF_USER_DATA);
    return is_string_type(val_type(v)) && text_of(v) == text;
}

// The frame's first cell is the port itself, which is why port_field can be called on it directly,
// and the next cell is the action's argument. An action without a case falls out of the switch and
// raises.
Value* test_device(Value* frame, int action) {
    switch (action) {
    case A_INIT: return frame;
    case A_OPEN: return UNSET_VALUE;
    case A_READ: set_integer(RESULT_VALUE, 0); return RESULT_VALUE;
    case A_CLOSE:
        // Raises before the counter moves, so a failed close is not counted.
        if (user_data_is(frame, "bad")) raise_error_1(ERR_INVALID_ARG, port_field(frame, PF_USER_DATA));
        closes++;
        return UNSET_VALUE;
    case A_AWAKE:
        return user_data_is(frame, "reject") ? FALSE_VALUE : NONE_VALUE;
    case A_QUERY:
        if (nested_target) {
            // The outer frame must come back intact from a nested action.
            Value self = frame[0];
            // Both cells are copied out because a nested action that reused this frame would
            // overwrite them.
            Value marker = frame[1];
            Value target = *nested_target;
            // Cleared before the nested call, so that the inner query takes the else branch and
            // records the depth instead of nesting again.
            nested_target = nullptr;
            do_port_action(&target, A_QUERY);
            EXPECT_TRUE(same_port(frame, &self));
            EXPECT_EQ(val_type(frame + 1), val_type(&marker));
            EXPECT_EQ(val_int(frame + 1), val_int(&marker));
        } else {
            nested_depth_seen = (int)port_action_depth();
        }
        return NONE_VALUE;
    }
    raise_bad_port_action(action);
}

void register_test_device() {
    // The device table outlives a test, so the name is registered once however many tests ask for
    // it.
    static bool done = false;
    if (!done) register_device(intern_word("unit-test"), test_device, nullptr);
    done = true;
}

// A new open port of the test device, referenced only by `cell`. The spec is
// built here rather than scanned: the scanner keeps its last result.
void open_test_port(Value* cell, const char* user_data) {
    // The block is protected while it is filled, as making words and strings can allocate. The
    // protection ends on return, which leaves the caller's cell as the one reference and lets the
    // collector tests drop the port.
    GcProtectScope protect;
    Series* block = make_block(nullptr, 4);
    protect_series(block);
    Value v;
    init_word_cell(&v, intern_word("scheme"), T_SET_WORD);
    append_value(block, &v);
    // A lit-word, as in a written spec with scheme: 'unit-test, so that evaluating the spec gives
    // the word.
    init_word_cell(&v, intern_word("unit-test"), T_LIT_WORD);
    append_value(block, &v);
    init_word_cell(&v, intern_word("user-data"), T_SET_WORD);
    append_value(block, &v);
    // This text picks the device's behaviour: \"bad\" fails to close, \"reject\" refuses a
    // wake-up, and other names are just labels.
    set_string_value(&v, user_data, (uint32_t)std::strlen(user_data));
    append_value(block, &v);
    Value spec;
    set_series_value(&spec, T_BLOCK, block, 0);
    *cell = *make_port(&spec, 0);
    ASSERT_EQ(val_type(cell), T_PORT);
    do_port_action(cell, A_OPEN);
}

// ---- close --------------------------------------------------------------------------------

TEST_F(PortTest, CloseReleasesBuffersStreamsAndTheOpenList) {
    // Other ports may be open already, so the counts are compared with these and not with zero.
    uint32_t open_before = open_port_count();
    uint32_t streams_before = compress_streams_in_use();
    // Writing and updating puts the compression stream to use, so the close has something to
    // release.
    evaluate("unit-p: open [scheme: 'compress direction: 'compress]  insert unit-p \"abc\"  update unit-p");
    EXPECT_EQ(open_port_count(), open_before + 1);
    EXPECT_EQ(compress_streams_in_use(), streams_before + 1);
    evaluate("close unit-p");
    EXPECT_EQ(open_port_count(), open_before);
    EXPECT_EQ(compress_streams_in_use(), streams_before);
    // Equality, not a bit test: the open flag and the others must be gone too.
    EXPECT_EQ(integer_of("unit-p/state/flags"), (int32_t)PORT_CLOSED);
    EXPECT_EQ(val_type(do_string_global("unit-p/locals/state")), T_NONE);
    // get/any reads an unset field without raising an error.
    EXPECT_EQ(val_type(do_string_global("get/any in unit-p/state 'inBuffer")), T_UNSET);
    EXPECT_EQ(val_type(do_string_global("get/any in unit-p/state 'outBuffer")), T_UNSET);
    EXPECT_EQ(port_action_depth(), 0u);
    // A second close does nothing.
    evaluate("close unit-p");
    EXPECT_EQ(integer_of("unit-p/state/flags"), (int32_t)PORT_CLOSED);
    EXPECT_EQ(open_port_count(), open_before);
}

TEST_F(PortTest, ClosingABufferedPortDropsItsData) {
    register_test_device();
    Value port;
    open_test_port(&port, "buffered");
    GcProtectScope protect;
    push_gc_protect(&port);
    // Shows that there was a buffer to drop, so the unset check after the close means something.
    EXPECT_TRUE(is_type(port_state_field(&port, PS_IN_BUFFER), T_STRING));
    do_port_action(&port, A_CLOSE);
    EXPECT_EQ(port_flags(&port), (uint32_t)PORT_CLOSED);
    EXPECT_TRUE(is_unset(port_state_field(&port, PS_IN_BUFFER)));
    EXPECT_EQ(port_action_depth(), 0u);
}

TEST_F(PortTest, AnErrorInsideAnActionReleasesItsFrame) {
    evaluate("unit-q: open [scheme: 'compress direction: 'compress]  close unit-q");
    Value port = evaluate("unit-q");
    GcProtectScope protect;
    push_gc_protect(&port);
    // Taken after this test's own push, so any difference later comes from the failed action.
    uint32_t depth = gc_protect_depth();
    // The port is closed, so copy raises; try_port_action hands the error back as a value instead
    // of letting it fly.
    Value* r = try_port_action(&port, A_COPY);
    EXPECT_EQ(val_type(r), T_ERROR);
    EXPECT_EQ(val_error_code(r), ERR_NOT_OPEN);
    EXPECT_EQ(port_action_depth(), 0u);
    EXPECT_EQ(gc_protect_depth(), depth);
}

// ---- the collector --------------------------------------------------------------------------

TEST_F(PortTest, TheCollectorClosesADroppedPortOnce) {
    register_test_device();
    uint32_t open_before = open_port_count();
    int closes_before = closes;
    {
        // Left unprotected on purpose: when the block ends, nothing the collector knows of refers
        // to the port.
        Value port;
        open_test_port(&port, "dropped");
        EXPECT_EQ(open_port_count(), open_before + 1);
    }
    set_none(RESULT_VALUE);  // the last action's answer
    collect_garbage();
    EXPECT_EQ(closes, closes_before + 1);
    EXPECT_EQ(open_port_count(), open_before);
    // A second collection must not close the port again, so the count stays at one more than
    // before.
    collect_garbage();
    EXPECT_EQ(closes, closes_before + 1);
}

TEST_F(PortTest, TheCollectorKeepsAReferencedPortOpen) {
    register_test_device();
    // The collector treats a root cell as a reference, unlike a local Value.
    Value* held = alloc_root_cell();
    open_test_port(held, "kept");
    uint32_t open_now = open_port_count();
    int closes_before = closes;
    collect_garbage();
    EXPECT_EQ(closes, closes_before);
    EXPECT_EQ(open_port_count(), open_now);
    EXPECT_TRUE(port_flags(held) & PORT_OPEN);
    do_port_action(held, A_CLOSE);
    // Empties the root cell, which would otherwise hold on to the closed port.
    set_none(held);
}

// ---- action frames ----------------------------------------------------------------------------

TEST_F(PortTest, NestedActionsTakeTheNextFrame) {
    register_test_device();
    Value* outer = alloc_root_cell();
    Value* inner = alloc_root_cell();
    open_test_port(outer, "outer");
    open_test_port(inner, "inner");
    // The marker travels as the action's argument into the outer frame's second cell, where
    // test_device compares it after the inner query returns.
    Value marker;
    set_integer(&marker, 77);
    nested_target = inner;
    nested_depth_seen = -1;
    do_port_action(outer, A_QUERY, &marker);
    // The outer query holds the first frame and the inner one the second; both are given back by
    // the next line.
    EXPECT_EQ(nested_depth_seen, 2);
    EXPECT_EQ(port_action_depth(), 0u);
    do_port_action(outer, A_CLOSE);
    do_port_action(inner, A_CLOSE);
}

// ---- awake ------------------------------------------------------------------------------------

TEST_F(PortTest, AwakeRunsTheAwakeFieldUnlessASubPortRejects) {
    register_test_device();
    // This port's handler is a script object and not the native device. Its awake field is a
    // block, which is evaluated to answer the action: 1 + 2 gives 3.
    evaluate("unit-aw: open make port! [scheme: 'unit-aw awake: [1 + 2] handler: make object! ["
             "init: func [p s] [p]  close: func [p] []  get-sub-port: func [p] [p/sub-port]"
             "open: func [p] [p/state/flags: p/state/flags or system/standard/port-flags/direct]]]");
    Value port = evaluate("unit-aw");
    GcProtectScope protect;
    push_gc_protect(&port);
    // The answer is copied at once, because later actions may write to the same result cell.
    Value r = *do_port_action(&port, A_AWAKE);
    EXPECT_EQ(val_type(&r), T_INTEGER);
    EXPECT_EQ(val_int(&r), 3);
    // A function in the field is called with the port, as the changed user-data shows, and its
    // last value becomes the answer.
    evaluate("unit-aw/awake: func [p] [p/user-data: 'woke  'done]");
    r = *do_port_action(&port, A_AWAKE);
    EXPECT_EQ(val_type(&r), T_WORD);
    EXPECT_STREQ(symbol_text(val_word_sym(do_string_global("unit-aw/user-data"))), "woke");
    // A sub-port whose device rejects the wake-up answers false at once.
    Value sub;
    open_test_port(&sub, "reject");
    push_gc_protect(&sub);
    *port_field(&port, PF_SUB_PORT) = sub;
    // The awake function is still in place and would answer 'done, so a false here shows that it
    // was passed over.
    r = *do_port_action(&port, A_AWAKE);
    EXPECT_EQ(val_type(&r), T_LOGIC);
    EXPECT_FALSE(val_logic(&r));
    // A device answering none hands over to the awake field.
    Value plain;
    open_test_port(&plain, "plain");
    push_gc_protect(&plain);
    evaluate("unit-aw: none");
    *port_field(&plain, PF_AWAKE) = *do_string_global("[10 * 10]");
    r = *do_port_action(&plain, A_AWAKE);
    EXPECT_EQ(val_int(&r), 100);
    do_port_action(&port, A_CLOSE);
    do_port_action(&sub, A_CLOSE);
    do_port_action(&plain, A_CLOSE);
}

// ---- shut-down ----------------------------------------------------------------------------------

TEST_F(PortTest, CloseAllPortsGoesOnPastAFailingClose) {
    register_test_device();
    Frame* ports = frm(val_object_frame(system_field(SYS_PORTS)));
    // Shutting down clears the fields of system/ports, so they are copied here and put back at the
    // end for the tests that follow.
    std::vector<Value> saved(ser_cells(frame_values(ports)), ser_cells(frame_values(ports)) + frame_length(ports));
    // The block in this root cell keeps the three ports alive after their local variables go.
    Value* cells = alloc_root_cell();
    Series* block = make_block(nullptr, 3);
    set_series_value(cells, T_BLOCK, block, 0);
    // The failing port stands between two good ones, so one good close comes after the failure
    // whichever way the list is walked.
    for (const char* name : {"first", "bad", "last"}) {
        Value port;
        open_test_port(&port, name);
        append_value(block, &port);
    }
    int closes_before = closes;
    close_all_ports();
    EXPECT_EQ(open_port_count(), 0u);
    // Two of the three: \"bad\" raises before it is counted, yet it has left the open list as
    // well.
    EXPECT_EQ(closes, closes_before + 2);
    // The error was caught inside, and its catch frame must be gone again.
    EXPECT_EQ(catch_depth, 0);
    EXPECT_EQ(port_action_depth(), 0u);
    EXPECT_TRUE(is_unset(frame_value(ports, 1)));  // system/ports/input
    for (size_t i = 0; i < saved.size(); ++i) *frame_value(ports, (uint32_t)i) = saved[i];
    set_none(cells);
}

// ---- line ends and URLs -------------------------------------------------------------------------

TEST_F(PortTest, NewlinesNormalize) {
    struct Case { std::string in, out; };
    // CR LF, LF CR and a lone CR each become one LF. Pairs are taken once: CR LF LF gives two line
    // ends, and so does CR CR.
    const Case cases[] = {
        {"a\r\nb", "a\nb"}, {"\r\n\n", "\n\n"}, {"\n\r", "\n"}, {"a\rb\r", "a\nb\n"},
        {"\r\r", "\n\n"}, {"", ""}, {"plain", "plain"}, {"\n\r\n", "\n\n"},
    };
    for (const Case& c : cases) {
        // The extra byte makes room for the zero written after the result. Text that does not
        // shrink, such as \"plain\", has n = 5, and the zero replaces the question mark there.
        std::string buffer = c.in + '?';
        uint32_t n = normalize_newlines(reinterpret_cast<uint8_t*>(buffer.data()), (uint32_t)c.in.size());
        EXPECT_EQ(buffer.substr(0, n), c.out) << c.in;
        EXPECT_EQ(buffer[n], '\0');
    }
}

TEST_F(PortTest, TerminatorsBecomeLf) {
    struct Case { std::string in, terminator, out; };
    // The terminator must match whole, so a single ; stays when ;; is wanted. Matches next to each
    // other each give a line end: the 10 bytes of <E>x<E><E> shrink to 4.
    const Case cases[] = {
        {"a;;b;;", ";;", "a\nb\n"}, {"a;b", ";;", "a;b"}, {"<E>x<E><E>", "<E>", "\nx\n\n"},
        {"abc", "abc", "\n"}, {"", ";", ""},
    };
    for (const Case& c : cases) {
        std::string buffer = c.in;
        // The conversion is done in place and returns the new length; what lies beyond it in the
        // buffer is left over and is not compared.
        uint32_t n = terminator_to_lf(reinterpret_cast<uint8_t*>(buffer.data()), (uint32_t)buffer.size(),
                                      reinterpret_cast<const uint8_t*>(c.terminator.data()), (uint32_t)c.terminator.size());
        EXPECT_EQ(buffer.substr(0, n), c.out) << c.in;
    }
}

TEST_F(PortTest, TextSplitsIntoLines) {
    struct Case { std::string in; std::vector<std::string> lines; };
    // A line end closes a line and does not begin another: \"a\\n\\nb\\n\" is three lines, a
    // single line end is one empty line, and empty text has none.
    const Case cases[] = {
        {"a\n\nb\n", {"a", "", "b"}}, {"", {}}, {"x", {"x"}}, {"a\nb", {"a", "b"}}, {"\n", {""}},
    };
    for (const Case& c : cases) {
        Value text;
        set_string_value(&text, c.in.data(), (uint32_t)c.in.size());
        GcProtectScope protect;
        push_gc_protect(&text);
        Series* block = split_lines_to_block(&text);
        // Must hold before the loop, which uses the block's length to index the expected lines.
        ASSERT_EQ(block->tail, c.lines.size()) << c.in;
        for (uint32_t i = 0; i < block->tail; ++i) EXPECT_EQ(text_of(ser_cell(block, i)), c.lines[i]) << c.in;
    }
}

TEST_F(PortTest, UrlFieldsFillThePort) {
    struct Case { const char *url, *user, *pass, *host, *target; int32_t port_id; };
    // In the first case the part before @ splits at its colon into alice and pw, server:5432 into
    // host and number, and the rest after the slash is the target. A null, or -1 for the number,
    // means that the field was not filled. The slashes after the scheme may be missing or one too
    // many.
    const Case cases[] = {
        {"db://alice:pw@server:5432/sales", "alice", "pw", "server", "sales", 5432},
        {"db://server/sales", nullptr, nullptr, "server", "sales", -1},
        {"db://server:99", nullptr, nullptr, "server", nullptr, 99},
        {"db:server", nullptr, nullptr, "server", nullptr, -1},
        {"db:///x", nullptr, nullptr, "x", nullptr, -1},
        {"db://u:p@h", "u", "p", "h", nullptr, -1},
    };
    register_test_device();
    for (const Case& c : cases) {
        Value port;
        open_test_port(&port, "url");
        GcProtectScope protect;
        push_gc_protect(&port);
        Value url;
        set_string_value(&url, c.url, (uint32_t)std::strlen(c.url));
        // A URL is stored like a string, so changing the type of the cell is enough.
        set_val_type(&url, T_URL);
        push_gc_protect(&url);
        parse_url_into_port(&port, &url);
        auto field = [&](int f) -> std::string {
            const Value* v = port_field(&port, f);
            // A field without a string becomes a marker text, so that an unfilled field can be
            // compared like the others.
            return is_string_type(val_type(v)) ? text_of(v) : std::string("<none>");
        };
        EXPECT_EQ(field(PF_USER), c.user ? c.user : "<none>") << c.url;
        EXPECT_EQ(field(PF_PASS), c.pass ? c.pass : "<none>") << c.url;
        EXPECT_EQ(field(PF_HOST), c.host ? c.host : "<none>") << c.url;
        EXPECT_EQ(field(PF_TARGET), c.target ? c.target : "<none>") << c.url;
        const Value* id = port_field(&port, PF_PORT_ID);
        EXPECT_EQ(is_type(id, T_INTEGER) ? val_int(id) : -1, c.port_id) << c.url;
        do_port_action(&port, A_CLOSE);
    }
    Value bad;
    // The length is given as 6 because strlen would stop at the zero byte after 4, and that byte
    // is what must be refused.
    set_string_value(&bad, "db:a\0b", 6);
    set_val_type(&bad, T_URL);
    Value port;
    open_test_port(&port, "url");
    EXPECT_EQ(raised_code([&] { parse_url_into_port(&port, &bad); }), ERR_INVALID_SPEC);
    do_port_action(&port, A_CLOSE);
}

}  // namespace
