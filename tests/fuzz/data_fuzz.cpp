// Data-path fuzz driver: `load` of mangled source and construction syntax,
// `parse` with random rules on random input, `mold/all` then `load` of random
// values (which must give the value back), `to` and `make` between random
// datatypes, `sort` with random refinements (which must keep every element
// and order plain numbers and strings), `find/any` with random patterns, and
// `compress`/`decompress` (which must give the data back; damaged data must
// raise, not crash). Each iteration is one of these, inside `try`.
#include "fuzz_harness.h"
#include "fuzz_values.h"

namespace {

using fuzz::Random;
using fuzz::binary_literal;
using fuzz::string_literal;

// convert_case draws its target from this table. Group names such as number! and series! stand
// beside concrete datatypes, so `to` and `make` also meet targets that are not one concrete
// datatype.
const char* const TYPES[] = {
    "unset!", "error!", "datatype!", "native!", "action!", "routine!", "op!", "function!",
    "object!", "struct!", "library!", "port!", "any-type!", "any-word!", "any-function!", "number!",
    "series!", "any-string!", "any-block!", "word!", "set-word!", "get-word!", "lit-word!",
    "refinement!", "none!", "logic!", "integer!", "decimal!", "money!", "time!", "date!", "char!",
    "pair!", "event!", "tuple!", "bitset!", "string!", "issue!", "binary!", "file!", "email!",
    "url!", "tag!", "image!", "block!", "paren!", "path!", "set-path!", "lit-path!", "hash!", "list!",
};

// The length runs from 0 to max_length inclusive, so empty output is a normal result. Without an
// alphabet every byte value can come, NUL included, so callers must keep the std::string and its
// length and pass it through string_literal or binary_literal. An alphabet must hold at least one
// character and ends at its first NUL.
std::string random_bytes(Random& rng, uint32_t max_length, const char* alphabet = nullptr) {
    std::string out(rng.below(max_length + 1), '\0');
    size_t n = alphabet ? std::strlen(alphabet) : 0;
    for (auto& c : out) c = alphabet ? alphabet[rng.below((uint32_t)n)] : (char)rng.next();
    return out;
}

// ---- random data values (what mold/all must carry through load) ---------------------

// words: whether words of every kind may come (an object's field cannot
// carry a set-word or get-word through construction syntax).
std::string random_scalar(Random& rng, bool words = true) {
    // The longest text formatted here is a date with time and zone, such as
    // 28-Sep-9999/23:59:59-12:00 at 26 characters, so nothing is cut short.
    char buffer[128];
    // Kinds 14 and 15 have no case of their own and fall to the default, which makes string
    // literals twice as likely as any other single kind.
    uint32_t kind = rng.below(16);
    // Turning kind 13 into a string drops none and logic values along with the words, since they
    // share that table.
    if (kind == 13 && !words) kind = 14;
    switch (kind) {
    case 0: std::snprintf(buffer, sizeof buffer, "%d", (int32_t)rng.next()); return buffer;
    case 1: std::snprintf(buffer, sizeof buffer, "%d", (int)rng.below(100) - 50); return buffer;
    case 2: {
        // Values at the edges of double precision: 0.30000000000000004 needs 17 digits, and
        // 9007199254740993 is 2^53 + 1, which a double cannot hold. fz-round compares molded
        // texts, so rounding while this literal is first read is not counted as a loss.
        static const char* const d[] = {"0.1", "1e-300", "1.5e300", "-0.0", "123456789.123456789", "2.5",
                                        "0.30000000000000004", "1e15", "1e16", "9007199254740993.0"};
        return rng.pick(d);
    }
    case 3: std::snprintf(buffer, sizeof buffer, "%s$%d.%02d", rng.chance(3) ? "USD" : "",
                          (int)rng.below(100000), (int)rng.below(100)); return buffer;
    // The hours go far past one day, and the fraction is padded to nine digits, so a draw of 5 is
    // written .000000005 and not .5.
    case 4: std::snprintf(buffer, sizeof buffer, "%s%u:%02u:%02u.%09u", rng.chance(4) ? "-" : "", rng.below(1000),
                          rng.below(60), rng.below(60), rng.below(1000000000)); return buffer;
    case 5: {
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // The zone counts half hours from -24 to 24, that is -12:00 to +12:00. Its sign is printed
        // apart from the digits because -1 / 2 is 0 and would lose it: -7 gives '-', 7 / 2 = 3 and
        // 7 % 2 * 30 = 30, so -3:30.
        int zone = (int)rng.below(49) - 24;
        // Days stop at 28 so that the date exists in every month.
        std::snprintf(buffer, sizeof buffer, "%u-%s-%u/%u:%02u:%02u%c%d:%02d", 1 + rng.below(28), rng.pick(months),
                      1 + rng.below(9999), rng.below(24), rng.below(60), rng.below(60), zone < 0 ? '-' : '+',
                      std::abs(zone) / 2, std::abs(zone) % 2 * 30);
        // The two pointers form a range, so one time in three only the text before the slash is
        // kept, giving a date without time or zone.
        return rng.chance(3) ? std::string(buffer, std::strchr(buffer, '/')) : buffer;
    }
    case 6: std::snprintf(buffer, sizeof buffer, "to char! %u", rng.below(256)); return "(" + std::string(buffer) + ")";
    case 7: std::snprintf(buffer, sizeof buffer, "%dx%d", (int32_t)rng.next(), (int)rng.below(1000)); return buffer;
    case 8: {
        std::string t = std::to_string(rng.below(256));
        for (uint32_t n = 2 + rng.below(8); n; --n) t += "." + std::to_string(rng.below(256));  // 3 to 10 parts
        return t;
    }
    // Going through a binary lets a string hold any bytes without relying on the escapes of a
    // string literal, which the default case exercises instead.
    case 9: return "(to string! " + binary_literal(random_bytes(rng, 12)) + ")";
    case 10: return binary_literal(random_bytes(rng, 12));
    case 11: {
        // Texts these types can carry through mold: a file any text; an
        // email and a url only their own shape (one without an "@" or a
        // scheme reads back as another type); a tag no angle brackets or
        // quotes and a name first; an issue no delimiters.
        const char* punctuation = "ab %:@/\\\"^[]();{}\t\n#$'";
        switch (rng.below(5)) {
        case 0: return "(to file! " + string_literal(random_bytes(rng, 8, punctuation)) + ")";
        case 1: return "(to url! " + string_literal("http://" + random_bytes(rng, 8, punctuation)) + ")";
        case 2: {
            // "/" ends an email; ":" before the "@" reads as a url scheme
            const char* no_slash = "ab %\"^[]();{}\t\n#$'";
            // The fixed "a" and "b" keep both sides of the "@" from being empty, and the alphabet
            // has no second "@".
            return "(to email! " + string_literal("a" + random_bytes(rng, 4, no_slash) + "@b" + random_bytes(rng, 4, no_slash)) + ")";
        }
        case 3: return "(to tag! " + string_literal("a" + random_bytes(rng, 8, "ab =/\\[]{}()^;")) + ")";
        default: return "(to issue! " + string_literal(random_bytes(rng, 8, "ab12-.*")) + ")";
        }
    }
    case 12: return "(make bitset! " + binary_literal(random_bytes(rng, 8)) + ")";
    case 13: {
        // A set-word or get-word standing alone would be evaluated, so each is taken out of a
        // block with `first`, which hands over the word itself.
        static const char* const w[] = {"'a", "'a/b", "/ref", "first [a:]", "first [:a]", "first ['a]",
                                        "first [a/b:]", "first ['a/b/c]", "#[none]", "#[true]", "#[false]"};
        return "(" + std::string(rng.pick(w)) + ")";
    }
    // Half of the strings are arbitrary bytes, the other half is dense in quotes, braces, carets
    // and line ends, where molding has to escape.
    default: return string_literal(random_bytes(rng, 16, rng.chance(2) ? nullptr : "ab^\"{}[]\n\t ;"));
    }
}

std::string random_data(Random& rng, int depth, bool words = true) {
    // Two draws in three stop at a scalar, and depth 4 always does, so the recursion is bounded.
    // The words flag governs only this direct scalar: values inside a nested block are drawn with
    // the default, because a set-word there is plain data and not a field's value.
    if (depth >= 4 || !rng.chance(3)) return random_scalar(rng, words);
    if (rng.chance(5)) {  // an object (construction syntax) or a function
        // The body block is not evaluated when the function is made, so a generated "(to char!
        // 65)" stays in it as a paren and is molded as one.
        if (rng.chance(4)) return "(func [a /r b] [" + random_data(rng, depth + 1) + " a])";
        std::string fields = "(make object! [";
        // Field names come from a to e and may repeat, and zero fields give an empty object.
        for (uint32_t n = rng.below(4); n; --n) fields += std::string(1, (char)('a' + rng.below(5))) + ": " + random_data(rng, depth + 1, false) + " ";
        return fields + "])";
    }
    // "next " moves the block off its head, so the position has to survive the round trip and not
    // just the elements.
    static const char* const makers[] = {"", "make hash! ", "make list! ", "to paren! ", "next "};
    std::string maker = rng.pick(makers);
    std::string out = "(" + maker + "reduce [";
    for (uint32_t n = rng.below(5); n; --n) out += random_data(rng, depth + 1) + " ";
    return out + "])";
}

// ---- load --------------------------------------------------------------------------

const char* const SOURCE_PIECES[] = {
    "ZAVIL [] ", "ZAVIL [Title: \"x\" Needs: [1.0]] ", "ZAVIL [Type: 'module] ", "ZAVIL ", "[", "]", "(", ")",
    "#[none]", "#[true]", "#[object! [a: 1 b: [2]]]", "#[function! [a] [a]]", "#[hash! [1 2] 2]",
    "#[block! [1 2 3] 2]", "#[string! \"abc\" 3]", "#[list! [a]]", "#[datatype! integer!]",
    "#[unset!]", "#[error! [code: 1]]", "#[bitset! #{FF}]", "#[image! 2x2 #{00}]", "#[object! [self: 1]]",
    "#[", "#[block! [1] 99]", "#[string! \"a\" -1]", "#[object! [a 1]]", "#[function! [] ]",
    "1 ", "a ", "a: ", ":a ", "'a ", "a/b ", "/r ", "\"s\" ", "{br{ace}} ", "1.5 ", "$1 ", "1:00 ",
    "1-Jan-2000 ", "#\"c\" ", "1x2 ", "1.2.3 ", "#{FF} ", "%f ", "a@b ", "http://x ", "<t> ", ";c\n", "\n",
    "64#{QUJD} ", "2#{0101} ", "16#{F} ", "^", "\"unclosed", "{unclosed", "#\"", "% ", "1e", "$", "1.2.",
};

std::string random_source(Random& rng) {
    std::string text;
    for (uint32_t n = 1 + rng.below(10); n; --n) {
        if (rng.chance(6)) text += random_bytes(rng, 6);
        else text += rng.pick(SOURCE_PIECES);
    }
    return text;
}

std::string load_case(Random& rng) {
    static const char* const loads[] = {"load", "load/next", "load/all", "load/header", "load/next/all",
                                        "load/header/next", "script?"};
    std::string source = random_source(rng);
    // The same bytes arrive either as a binary or as a string, so both input forms of the loader
    // are covered.
    std::string arg = rng.chance(2) ? binary_literal(source) : string_literal(source);
    // Molding the answer walks whatever structure came back, so a malformed value shows up here
    // and not in some later iteration.
    return "fz-try [mold/all " + std::string(rng.pick(loads)) + " " + arg + "]";
}

// ---- parse -------------------------------------------------------------------------

std::string random_rule(Random& rng, int depth);

std::string random_rule_item(Random& rng, int depth) {
    // The fz- words are set by PRELUDE or by parse_case just before the parse. fz-rule may occur
    // inside its own definition, which gives recursive rules, possibly endless ones that the
    // watchdog has to stop.
    static const char* const atoms[] = {
        "\"a\"", "\"ab\"", "\"\"", "#\"a\"", "#\"b\"", "fz-alpha", "fz-digit", "skip", "end", "none",
        "integer!", "word!", "block!", "string!", "'a", "1", "\"x\"", "fz-rule", "(fz-n: fz-n + 1)",
        "fz-mark:", ":fz-mark", "break", "[]", "fz-word", "any-string!", "|",
        // actions that change the input under the rules
        "(clear fz-in)", "(insert fz-in \"ab\")", "(remove fz-in)", "(fz-mark: tail fz-in)",
        "(fz-mark: head fz-in)", "(append fz-in fz-in)"};
    // Each prefix takes one whole item after it, which may be prefixed again, as in "some opt
    // skip". "3 1" is a repeat range whose upper bound lies below its lower one.
    static const char* const prefixed[] = {"some", "any", "opt", "to", "thru", "copy fz-x", "set fz-x", "into", "1", "2", "0 2", "3 1"};
    // Only nesting and prefixes raise the depth, and from depth 3 on just atoms are drawn, which
    // ends the mutual recursion with random_rule.
    if (depth < 3 && rng.chance(4)) return "[" + random_rule(rng, depth + 1) + "]";
    if (depth < 3 && rng.chance(3)) return std::string(rng.pick(prefixed)) + " " + random_rule_item(rng, depth + 1);
    return rng.pick(atoms);
}

std::string random_rule(Random& rng, int depth) {
    std::string out;
    // Zero items are allowed, so empty rules and empty subrules occur. Alternatives arise because
    // "|" is one of the atoms.
    for (uint32_t n = rng.below(5); n; --n) out += random_rule_item(rng, depth) + " ";
    return out;
}

std::string parse_case(Random& rng) {
    std::string input;
    if (rng.chance(2)) {
        input = string_literal(random_bytes(rng, 20, rng.chance(2) ? "ab1 x" : nullptr));
    } else {
        input = "reduce [";
        for (uint32_t n = rng.below(8); n; --n) {
            // `first [(x)]` puts a paren into the input as data, where a bare (x) would be
            // evaluated by `reduce`.
            static const char* const items[] = {"1", "'a", "\"a\"", "[a 1]", "first [(x)]", "'b", "#\"a\"", "none", "2.5"};
            input += std::string(rng.pick(items)) + " ";
        }
        input = "(" + input + "])";
    }
    static const char* const refinements[] = {"", "/all", "/case", "/all/case"};
    std::string parse = "parse" + std::string(rng.pick(refinements));
    // These words must be set before the parse because the rules refer to them: the counter needs
    // a number to add to, and the actions must reach the very series being parsed, which is why it
    // is named fz-in and not written inline. fz-rule starts at depth 1, so it nests less than the
    // main rule.
    std::string text = "fz-rule: [" + random_rule(rng, 1) + "] fz-mark: none fz-n: 0 fz-in: " + input + " ";
    if (rng.chance(6))  // split mode: a delimiter string or none
        return text + "fz-try [" + parse + " fz-in " + (rng.chance(2) ? "none" : string_literal(random_bytes(rng, 3, "a ,;"))) + "]";
    return text + "fz-try [" + parse + " fz-in [" + random_rule(rng, 0) + "]]";
}

// ---- mold/all and load round trip ----------------------------------------------------

std::string round_trip_case(Random& rng) { return "fz-round " + random_data(rng, 0); }

// ---- to and make ---------------------------------------------------------------------

std::string convert_case(Random& rng) {
    std::string value = rng.chance(2) ? std::string(rng.pick(fuzz::LITERALS))
                                      : "(" + std::string(rng.pick(fuzz::EXPRESSIONS)) + ")";
    // This replaces one value in three, so literals, evaluated expressions and generated data each
    // make up about a third.
    if (rng.chance(3)) value = random_data(rng, 1);
    return std::string("fz-try [mold/all ") + (rng.chance(2) ? "to " : "make ") + rng.pick(TYPES) + " " + value + "]";
}

// ---- sort ----------------------------------------------------------------------------

std::string sort_case(Random& rng) {
    std::string items;
    uint32_t count = rng.below(16);
    int kind = (int)rng.below(4);  // 0 integers, 1 decimals, 2 strings, 3 anything
    for (uint32_t i = 0; i < count; ++i) {
        switch (kind) {
        // The range of -10 to 9 makes duplicates common among up to 15 items, which is what the
        // element count in fz-sort needs to be telling.
        case 0: items += std::to_string((int)rng.below(20) - 10); break;
        case 1: items += std::to_string((int)rng.below(20) - 10) + "." + std::to_string(rng.below(10)); break;
        case 2: items += string_literal(random_bytes(rng, 3, "aAbB")); break;
        // A bracketed pair is not evaluated by the outer `reduce`, so its parens stay parens. Such
        // blocks also give the comparators that name positions something to index.
        default: items += rng.chance(3) ? "[" + random_scalar(rng) + " " + random_scalar(rng) + "]" : random_scalar(rng); break;
        }
        items += " ";
    }
    // Each refinement that takes an argument adds to both strings in the same step, which keeps
    // the arguments in the order of the refinements.
    std::string refinements, args;
    // fz-sort checks order with `greater?` on neighbours, which suits only a plain ascending sort
    // of the whole series. Every option below that changes the order or sorts a part of the series
    // must clear this flag, or a correct sort would be reported as a fault.
    bool checked_order = kind < 3;
    if (rng.chance(4)) { refinements += "/case"; }
    if (rng.chance(3)) { refinements += "/reverse"; checked_order = false; }
    // The size runs from -1 to 3, so zero and negative record sizes are tried.
    if (rng.chance(5)) { refinements += "/skip"; args += " " + std::to_string((int)rng.below(5) - 1); checked_order = false; }
    if (rng.chance(5)) {
        // Some of these misbehave on purpose: one raises an error in the middle of the sort, one
        // takes too few arguments, and the last empties the series while it is being sorted.
        static const char* const comparators[] = {"1", "2", "0", "[1]", "[2 reverse 1]", "[all]", "[1 to 2]",
                                                  ":lesser?", "func [a b] [a > b]", "func [a b] [0]",
                                                  "func [a b] [1 / 0]", "func [a] [true]", "'x", "func [a b] [clear fz-s true]"};
        refinements += "/compare";
        args += " (" + std::string(rng.pick(comparators)) + ")";
        checked_order = false;
    }
    if (rng.chance(6)) { refinements += "/part"; args += " " + std::to_string((int)rng.below(20) - 2); checked_order = false; }
    if (rng.chance(6)) { refinements += "/all"; }
    // `greater?` ignores case in strings, so a case-sensitive result such as "B" "a" would look
    // out of order to it. Numbers have no case and stay checked.
    if (refinements.find("/case") != std::string::npos && kind == 2) checked_order = false;
    std::string series = "reduce [" + items + "]";
    // Here the sorted series is a string itself, not a block of strings. fz-sort then checks
    // identity and length but skips the element count, which it does for blocks only.
    if (kind == 2 && rng.chance(4)) { series = string_literal(random_bytes(rng, 12)); checked_order = false; }
    // A finished text looks like: fz-sort false (reduce [3 1 ]) [sort/skip fz-s 2]. fz-sort sets
    // fz-s to the data before it runs the code block.
    return "fz-sort " + std::string(checked_order ? "true" : "false") + " (" + series + ") [sort" + refinements + " fz-s" + args + "]";
}

// ---- find/any ------------------------------------------------------------------------

std::string find_case(Random& rng) {
    static const char* const refinements[] = {"", "/match", "/last", "/reverse", "/tail", "/case", "/with",
                                              "/skip", "/part", "/only"};
    std::string head = "find/any", ordered;
    // Refinement arguments follow in path order.
    for (uint32_t n = rng.below(3); n; --n) {
        std::string r = rng.pick(refinements);
        // A refinement already in the path is dropped, so fewer may be used than were drawn. The
        // substring search is enough because no name in the table is contained in another.
        if (r.empty() || head.find(r) != std::string::npos) continue;
        head += r;
        if (r == "/with") ordered += " " + string_literal(random_bytes(rng, 2, "*?+"));
        if (r == "/skip") ordered += " " + std::to_string((int)rng.below(4) - 1);
        if (r == "/part") ordered += " " + std::to_string((int)rng.below(12) - 2);
    }
    std::string text = string_literal(random_bytes(rng, 12, "abAB*?"));
    // Starting up to three characters in puts matches both before and after the start, which
    // matters for searches that run backwards.
    if (rng.chance(4)) text = "(skip " + text + " " + std::to_string(rng.below(4)) + ")";
    // One pattern in eight is a random scalar, often not a string at all. An error it raises ends
    // fz-find quietly.
    std::string pattern = rng.chance(8) ? random_scalar(rng) : string_literal(random_bytes(rng, 6, "ab*?A"));
    return "fz-find [" + head + " " + text + " " + pattern + ordered + "]";
}

// find and select on blocks, hashes and lists, with every refinement
std::string find_block_case(Random& rng) {
    static const char* const refinements[] = {"/part", "/only", "/case", "/any", "/with", "/skip", "/match",
                                              "/tail", "/last", "/reverse"};
    static const char* const makers[] = {"", "make hash! ", "make list! ", "to paren! "};
    std::string series = "(" + std::string(rng.pick(makers)) + "reduce [";
    for (uint32_t n = rng.below(12); n; --n) {
        static const char* const items[] = {"1", "2", "'a", "'b", "\"a\"", "\"A\"", "[1 2]", "#\"a\"", "none", "1.0", "2x2"};
        series += std::string(rng.pick(items)) + " ";
    }
    series += "])";
    // Offsets run from -1 to 4, so a short series can be asked to skip past its end and any series
    // to step back before its head.
    if (rng.chance(3)) series = "(skip " + series + " " + std::to_string((int)rng.below(6) - 1) + ")";
    std::string head = rng.chance(4) ? "select" : "find", args;
    for (uint32_t n = rng.below(4); n; --n) {
        std::string r = rng.pick(refinements);
        if (head.find(r) != std::string::npos) continue;
        head += r;
        if (r == "/part") args += " " + std::to_string((int)rng.below(14) - 3);
        if (r == "/with") args += " \"*?\"";
        if (r == "/skip") args += " " + std::to_string((int)rng.below(5) - 1);
    }
    // Most targets also occur among the items, so hits are frequent. Others match by type
    // (integer!), by case (#"A" against #"a") or across number types (1.0 against 1).
    static const char* const targets[] = {"1", "'a", "\"a\"", "[1 2]", "[a b]", "2x2", "integer!", "none", "1.0", "[]", "#\"A\""};
    return "fz-find [" + head + " " + series + " " + rng.pick(targets) + args + "]";
}

// ---- compress ------------------------------------------------------------------------

std::string compress_case(Random& rng) {
    std::string data;
    // Three shapes of data: short noise that hardly shrinks, up to 2000 bytes of two letters, and
    // one word repeated up to 199 times (1393 bytes), which gives long matches.
    switch (rng.below(3)) {
    case 0: data = random_bytes(rng, 300); break;
    case 1: data = random_bytes(rng, 2000, "ab"); break;
    default: for (uint32_t n = rng.below(200); n; --n) data += "repeat "; break;
    }
    std::string literal = rng.chance(2) ? binary_literal(data) : string_literal(data);
    // Damage: flip, cut or append bytes of the compressed form, or feed raw bytes.
    uint32_t damage = rng.below(5);
    // The intact round trip runs outside fz-try, so an error raised by either function escapes and
    // is reported as a fault.
    if (damage == 0) return "fz-press " + literal;
    if (damage == 1) return "fz-try [decompress " + binary_literal(random_bytes(rng, 40)) + "]";
    // The compressed data sits in the global fz-d because the damage helpers and the appends
    // change it in place before the final `decompress`.
    std::string edits = "fz-d: compress " + literal;
    for (uint32_t n = 1 + rng.below(3); n; --n) {
        switch (rng.below(3)) {
        // The mask is 1 to 255 and never 0, so a flip within the data always changes the byte. The
        // helpers ignore offsets at or past the end.
        case 0: edits += " fz-damage-flip " + std::to_string(rng.below(64)) + " " + std::to_string(1 + rng.below(255)); break;
        case 1: edits += " fz-damage-cut " + std::to_string(rng.below(64)); break;
        default: edits += " append fz-d " + binary_literal(random_bytes(rng, 6)); break;
        }
    }
    return "fz-try [" + edits + " decompress fz-d]";
}

// A check reports by storing a string in fz-fault, which evaluate() reads after the iteration. In
// fz-try, `try` takes errors, while `loop 1` and `catch` take a stray break or throw. fz-sort and
// fz-find leave at once when the code raises, so they judge only completed calls. fz-count wraps
// its comparison in `attempt`, so a pair that cannot be compared counts as unequal. Damage offsets
// are zero-based, hence the + 1 for `pick` and `poke`.
const char* const PRELUDE = R"ZV(
fz-fault: none
fz-alpha: charset [#"a" - #"z" #"A" - #"Z"]
fz-digit: charset "0123456789"
fz-word: 'a
fz-x: none
fz-try: func [code [block!]] [error? catch [loop 1 [error? set/any 'fz-last try code]] none]
fz-round: func [v [any-type!] /local m w] [
    m: mold/all get/any 'v
    if error? set/any 'w try [load m] [
        fz-fault: join "mold/all text does not load: " m
        exit
    ]
    ; Decimals keep 15 digits, so the text, not the value, must come back.
    if not strict-equal? m mold/all get/any 'w [
        fz-fault: rejoin ["mold/all and load changed " m " into " mold/all get/any 'w]
    ]
]
fz-count: func [s v /local n] [n: 0 foreach x s [if attempt [strict-equal? x v] [n: n + 1]] n]
fz-sort: func [ordered [logic!] data code /local before r] [
    fz-s: data
    before: copy data
    if error? set/any 'r try code [exit]
    if not same? head r head data [fz-fault: "sort answered another series" exit]
    if (length? before) <> length? data [
        fz-fault: rejoin ["sort changed the length of " mold/all before " to " mold/all data]
        exit
    ]
    if block? data [
        foreach v before [
            if (fz-count before v) <> fz-count data v [
                fz-fault: rejoin ["sort lost or duplicated " mold/all v " sorting " mold/all before " into " mold/all data]
                exit
            ]
        ]
    ]
    if ordered [
        r: data
        while [not tail? next r] [
            if attempt [greater? first r second r] [
                fz-fault: rejoin ["sort left " mold/all data " out of order"]
                exit
            ]
            r: next r
        ]
    ]
]
fz-find: func [code /local r s] [
    if error? set/any 'r try code [exit]
    if not series? get/any 'r [exit]  ; select answers the value after the match
    if any [(index? r) < 1 (index? r) > (1 + length? head r)] [
        fz-fault: rejoin ["find answered a position outside its series: " index? r]
    ]
]
fz-press: func [data /local c d] [
    c: compress data
    d: decompress c
    if not equal? to binary! data to binary! d [
        fz-fault: rejoin ["decompress compress lost data of " mold/all data ": " mold/all d]
    ]
]
fz-d: none
fz-damage-flip: func [at [integer!] bits [integer!]] [
    if at < length? fz-d [poke fz-d at + 1 to char! (to integer! pick fz-d at + 1) xor bits]
]
fz-damage-cut: func [at [integer!]] [if at < length? fz-d [clear skip fz-d at]]
)ZV";

std::string make_iteration(Random& rng, uint64_t) {
    // Clearing fz-fault first ensures that a fault found afterwards belongs to this iteration.
    std::string text = "fz-reset fz-fault: none\n";
    switch (rng.below(7)) {
    case 0: return text + load_case(rng);
    case 1: return text + parse_case(rng);
    case 2: return text + round_trip_case(rng);
    case 3: return text + convert_case(rng);
    case 4: return text + sort_case(rng);
    // The two find generators share one slot, so each gets half the share of the other kinds.
    case 5: return text + (rng.chance(2) ? find_case(rng) : find_block_case(rng));
    default: return text + compress_case(rng);
    }
}

}  // namespace

// No run function is set, so evaluate() runs each text whole at the top level. The driver can live
// on this stack because run_main joins its thread before returning.
int main(int argc, char** argv) {
    fuzz::Driver driver;
    driver.prelude = [] { return std::string(fuzz::VALUE_PRELUDE) + PRELUDE; };
    driver.iteration = make_iteration;
    return fuzz::run_main("data_fuzz", argc, argv, driver);
}
