// Evaluator fuzz driver: calls the global functions (natives, actions, ops,
// base-library functions), with random refinements, on random values of every
// datatype, each call inside `try`, and molds and forms whatever comes back.
// A raised error is a fine answer; a crash, a sanitizer report, a fatal
// internal error, an error escaping `try` or state left on the interpreter's
// stacks is not. A call that loops in the evaluator (a random `while`, or an
// `array` of a thousand dimensions) is interrupted by the watchdog and
// counted; one that loops in native code runs into CTest's timeout.
// Functions that reach the outside world (files, network, processes, the
// console, waiting, quitting, the security policy, the collector's modes) are
// never called; the harness also denies every outside access.
#include "fuzz_harness.h"
#include "fuzz_values.h"
#include "core/mold.h"

#include <set>

namespace {

using fuzz::Random;

// Never called: they touch the outside world, wait, end the program, change
// the security policy or the collector, or loop by design.
const std::set<std::string> EXCLUDED = {
    "quit", "q", "halt", "wait", "read", "write", "open", "close", "read-io", "write-io", "update",
    "query", "input", "input?", "ask", "confirm", "call", "launch", "run", "browse", "secure",
    "recycle", "echo", "do-browser", "set-browser-path", "create-link", "connected?", "get-modes",
    "set-modes", "free", "nexo?", "nexo-app?", "set-net", "upgrade", "do-boot", "write-user",
    "save-user", "set-user-name", "protect-system", "create-reg", "exists-reg?", "delete-reg",
    "set-reg", "get-reg", "list-reg", "change-dir", "make-dir", "delete", "delete-dir", "rename",
    "list-dir", "in-dir", "read-cgi", "local-request-file", "dispatch", "forever", "save", "exists?",
    "size?", "modified?", "dir?", "info?", "what-dir", "clean-path", "to-port", "show", "hide",
    "draw", "size-text", "textinfo", "offset-to-caret", "caret-to-offset", "help", "?", "what",
    "source", "about", "install", "dump-obj", "component?",
    // would let a call unset the error catalog the driver protects
    "unprotect",
};

enum ParamKind { PARAM_EVAL, PARAM_LITERAL };

struct Callable {
    std::string name;
    std::vector<ParamKind> params;
    struct Refinement { std::string name; std::vector<ParamKind> params; };
    std::vector<Refinement> refinements;
};

// Words a random call may bind, set, unset or protect: the driver's own.
const char* const WORDS[] = {"fz-a", "fz-b", "fz-c", "x", "a", "[fz-a fz-b]", "[x]", "[fz-a fz-c x]"};

std::vector<Callable> callables;

void parse_params(const Value* cell, std::vector<ParamKind>* main, std::vector<Callable::Refinement>* refs) {
    for (; !is_end(cell); ++cell) {
        uint8_t t = val_type(cell);
        if (t == T_REFINEMENT) {
            std::string name = symbol_text(val_word_sym(cell));
            if (name == "local") return;
            refs->push_back({name, {}});
            continue;
        }
        if (t != T_WORD && t != T_LIT_WORD && t != T_GET_WORD) continue;
        ParamKind kind = t == T_WORD ? PARAM_EVAL : PARAM_LITERAL;
        if (refs->empty()) main->push_back(kind); else refs->back().params.push_back(kind);
    }
}

// The global functions, in the global context's (boot) order.
void collect_callables() {
    for (uint32_t i = 0; i < frame_length(global_frame); ++i) {
        Value* v = frame_value(global_frame, i);
        if (!is_function_type(val_type(v))) continue;
        std::string name = symbol_text(val_word_sym(frame_key(global_frame, i)));
        if (EXCLUDED.count(name) || name.rfind("fz-", 0) == 0) continue;
        Callable c;
        c.name = name;
        if (val_type(v) == T_OP) {
            c.params = {PARAM_EVAL, PARAM_EVAL};
        } else if (val_func_spec(v)) {
            parse_params(ser_cells(ser(val_func_spec(v))), &c.params, &c.refinements);
        }
        callables.push_back(std::move(c));
    }
}

std::string random_block(Random& rng, int depth);

std::string random_literal(Random& rng, int depth) {
    if (depth < 3 && rng.chance(8)) return random_block(rng, depth + 1);
    return rng.pick(fuzz::LITERALS);
}

std::string random_block(Random& rng, int depth) {
    std::string out = rng.chance(4) ? "(first [(" : "[";
    bool paren = out[0] == '(';
    for (uint32_t n = rng.below(6); n; --n) {
        out += random_literal(rng, depth);
        out += ' ';
    }
    out += paren ? ")])" : "]";
    return out;
}

std::string random_call(Random& rng, int depth);

std::string random_argument(Random& rng, ParamKind kind, int depth) {
    if (kind == PARAM_LITERAL) {
        if (rng.chance(2)) return rng.pick(WORDS);
        return random_literal(rng, 1);
    }
    switch (rng.below(10)) {
    case 0: case 1: case 2: return random_literal(rng, 0);
    case 3: if (depth < 2) return std::string("(").append(random_call(rng, depth + 1)) + ")"; [[fallthrough]];
    case 4: return "fz-last";
    default: return std::string("(") + rng.pick(fuzz::EXPRESSIONS) + ")";
    }
}

std::string random_call(Random& rng, int depth) {
    const Callable& c = rng.pick(callables);
    std::string head = c.name;
    std::vector<const Callable::Refinement*> used;
    for (const auto& r : c.refinements)
        if (rng.chance(3)) used.push_back(&r);
    // Refinements take their arguments in path order.
    for (uint32_t i = used.size(); i > 1; --i) std::swap(used[i - 1], used[rng.below(i)]);
    for (const auto* r : used) head += "/" + r->name;
    std::vector<std::string> args;
    for (ParamKind k : c.params) args.push_back(random_argument(rng, k, depth));
    for (const auto* r : used)
        for (ParamKind k : r->params) args.push_back(random_argument(rng, k, depth));
    // Now and then one argument too few: the call meets the end of the block.
    if (!args.empty() && rng.chance(40)) args.pop_back();
    std::string out = head;
    for (const auto& a : args) out += " " + a;
    return out;
}

// Each call runs inside `try` from here rather than through a function of
// the language: a call may set or unset any global word (`set/pad` of the
// global context unsets them all), and the wrapper must not depend on one.
// The answer, an error included, becomes fz-last (signals leave none), and is
// molded and formed.
void run_call(const std::string& call) {
    GcProtectScope scope;
    Series* block = scan_text_to_block(call.data(), (uint32_t)call.size());
    protect_series(block);
    bind_block_global(ser_cells(block));
    Value result = *try_block(ser_cells(block), false);
    push_gc_protect(&result);
    Value* last = global_value_cell(intern_word("fz-last"));
    if (last) { if (is_signal(&result)) set_none(last); else *last = result; }
    for (int form = 0; form < 2; ++form) {
        CatchFrame frame;
        try {
            mold_to_string(&result, form == 1, form == 0, 0);
        } catch (const RaisedError&) {
            frame.restore();
        }
    }
}

void run_iteration(const std::string& text) {
    size_t at = text.find('\n');
    do_string_global(text.substr(0, at).c_str());
    while (at != std::string::npos) {
        size_t next = text.find('\n', at + 1);
        run_call(text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
}


std::string make_iteration(Random& rng, uint64_t) {
    if (callables.empty()) collect_callables();
    std::string text = "fz-reset";
    for (uint32_t n = 1 + rng.below(3); n; --n) text.append("\n").append(random_call(rng, 0));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    fuzz::Driver driver;
    driver.prelude = [] { return std::string(fuzz::VALUE_PRELUDE); };
    driver.run = run_iteration;
    driver.iteration = make_iteration;
    return fuzz::run_main("eval_fuzz", argc, argv, driver);
}
