// Values of every datatype as source text, shared by the evaluator fuzz
// drivers, and the driver words they refer to (VALUE_PRELUDE defines them;
// `fz-reset` gives them fresh values before every iteration).
#pragma once

namespace fuzz {

// Values of every datatype, as source text. Literals can stand anywhere
// (also where a function takes its argument unevaluated); expressions are
// put in parentheses.
inline const char* const LITERALS[] = {
    // none and logic are words, evaluated where it matters
    "none", "true", "false",
    "0", "1", "-1", "2", "3", "7", "10", "255", "256", "65536", "1000000", "2147483647", "-2147483648",
    "0.0", "0.5", "-1.5", "3.14159", "1e10", "1.7976931348623157e308", "-1e308", "4.9e-324",
    "$0", "$1.25", "-$3", "$999999999999.99", "EUR$5",
    "0:00", "0:00:01", "12:30", "-1:00", "596522:00", "0:00:00.000000001", "23:59:59.999",
    "1-Jan-2000", "29-Feb-2000", "31-Dec-9999", "1-Jan-1900/0:00", "15-Jun-2010/12:00+2:00", "1-Jan-1",
    "#\"a\"", "#\"A\"", "#\"^@\"", "#\"^(FF)\"", "#\"^/\"", "#\" \"", "#\"0\"",
    "0x0", "1x1", "-1x2", "100x200", "2147483647x-2147483648",
    "0.0.0", "1.2.3", "255.255.255", "1.2.3.4.5.6.7.8.9.10", "0.0.0.0",
    "\"\"", "\"a\"", "\"abc\"", "\"Hello World\"", "\"a^/b^-c\"", "\"^@\"", "\"\xFF\xE9\"", "\"  pad  \"",
    "\"*?\"", "\"1 2 [3]\"", "\"fz-a: 1\"", "\"%41\"",
    "\"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz\"",
    "#abc", "#1-2-3", "#{}", "#{00}", "#{DEADBEEF}", "2#{10101010}", "64#{QUJD}",
    "%a", "%a.txt", "%/", "%dir/", "%\"a b\"", "%../x",
    "a@b.c", "user@host.example", "http://x.y/z", "ftp://u:p@h/p", "mailto:a@b",
    "<a>", "<a href=\"x\">", "</b>",
    "[]", "[a]", "[1 2 3]", "[fz-a fz-b [fz-c]]", "[a 1 b 2]", "[\"x\" #\"y\" 1.5]", "[[1 2] [3 4]]",
    "[fz-a: 1]", "[1 + 2]", "[3 2 1 5 4]", "[a [b [c [d]]]]", "[none true]", "[x y]", "[/r]",
    "[any [\"a\" | skip]]", "[copy x to end]", "[integer!]", "[a: b: c:]", "[\"a\" \"b\" \"a\"]",
    "fz-a", "fz-b", "fz-c", "fz-obj", "fz-h", "fz-l", "x", "a",
    // bodies and rules that change the series being walked
    "[clear fz-c]", "[remove fz-c true]", "[append fz-c fz-c]", "[insert/dup fz-c 1 100 true]",
    "[clear fz-b]", "[insert/dup fz-b \"xy\" 50]", "[clear fz-h]", "[remove fz-l]", "[clear fz-l]",
    "[(clear fz-c) skip]", "[fz-c: none]", "[clear fz-last]",
    // bodies that end early: signals and errors from inside natives
    "[break]", "[break/return 5]", "[exit]", "[return 1]", "[throw 'x]", "[throw/name 1 'y]", "[1 / 0]",
    "[make error! \"e\"]", "[try [1 / 0]]", "[(break)]", "[(1 / 0)]", "[(throw 1)]",
    "'fz-a", "'a/b", "/fz-r", "#[none]", "#[true]",
};

// Source text that has to be evaluated to give its value. The `fz-past-*`, `fz-rec*` and
// `fz-big-*` words are functions in VALUE_PRELUDE, so each evaluation builds a new value, while
// entries such as `make fz-obj [d: 4]`, `in fz-obj 'a` and `skip fz-l 2` need `fz-reset` to have
// run first. Several functions end early through break, exit, throw, return or a division by zero,
// so a native that calls them back has to unwind in the middle of its work. One with a local `c`
// empties `fz-c` when called, which changes the series under a native that is walking it.
inline const char* const EXPRESSIONS[] = {
    "()", "try [1 / 0]", "make error! \"boom\"", "disarm try [1 / 0]",
    "integer!", "block!", "any-type!", "series!", "number!", "datatype!", "error!", "unset!",
    "any-function!", "any-block!", "any-string!", "any-word!",
    ":mold", ":type?", ":form", ":reduce", ":add", ":length?", ":pick", ":copy", "get (quote +)", "get (quote =)", "get first [< 1]",
    "func [a b] [a < b]", "func [x] [x]", "does [fz-a]", "func [a [integer!] /r b] [a]",
    "has [l] [l: 1]", "func [[catch] a] [a]", "func [a b] [b]",
    "func [a b] [break]", "func [a] [exit]", "does [throw 1]", "func [a b] [return 1]",
    "func [a b] [1 / 0]", "func [[throw] a b] [return 1]", "func [[catch] a b] [1 / 0]",
    "func [a b] [make error! \"e\"]", "func [a b /local c] [c: copy fz-c clear fz-c true]",
    "make object! [a: 1 b: \"two\" c: [3]]", "context []", "make fz-obj [d: 4]", "fz-obj",
    "first [fz-a:]", "first [:fz-a]", "first ['fz-a]", "in fz-obj 'a", "to word! \"a b\"",
    "first [(1 + 2)]", "to paren! []", "'fz-a/b/c", "first [fz-a/1]", "first [fz-a/b:]",
    "first ['fz-a/b]", "make hash! [a 1 b 2]", "make hash! []", "make list! [1 2 3]", "make list! []",
    "next make list! [1 2]", "make event! []", "make image! 2x2",
    "charset \"abc\"", "make bitset! 8", "charset [#\"a\" - #\"z\"]", "complement charset \"\"",
    "compress \"abc\"", "next \"abc\"", "tail [1 2]", "skip [1 2 3 4] 2", "at \"abcdef\" 3",
    "fz-past-string", "fz-past-block", "fz-past-hash", "fz-past-list", "fz-past-binary",
    "fz-recursive", "fz-rec-object", "fz-rec-hash", "fz-rec-list", "fz-big-block", "fz-big-string", "copy fz-c", "next fz-c", "tail fz-b", "skip fz-l 2",
    "next fz-h", "back tail fz-c",
    "make struct! [a [int]] none",
};

// `fz-reset` unprotects its words first, because an earlier iteration may have protected them and
// the assignments would then fail. It copies `"bbbb"` and the `fz-c` block, since changes made in
// place would otherwise alter the literals in its own body and leak into later iterations. The
// `fz-past-*` functions return a position beyond the end: for the string, `t` stands 4 past the
// head when `clear s` leaves length 0. The `fz-rec*` functions return values that contain
// themselves, so code that walks them without a cycle check does not end. `fz-big-string` appends
// 10 characters 500 times, 5000 in all.
inline const char* const VALUE_PRELUDE = R"ZV(
; A script that unsets the error catalog (reachable through the words of a
; disarmed error) leaves errors nothing to be made from, which ends the
; program by design: the catalog is protected for the run.
foreach w next first system/error [
    protect in system/error w
    if object? c: get in system/error w [foreach v first c [protect in c v]]
]
fz-reset: func [] [
    unprotect [fz-a fz-b fz-c fz-obj fz-h fz-l fz-last x a]
    fz-a: 1 fz-b: copy "bbbb" fz-c: copy [c 1 "c" d 2 e]
    fz-h: make hash! [a 1 b 2 c 3] fz-l: make list! [1 2 3 4]
    fz-obj: make object! [a: 1 b: [2] c: "3"]
    fz-last: none x: none a: none
]
fz-past-string: func [/local s t] [s: copy "abcdef" t: skip s 4 clear s t]
fz-past-block: func [/local s t] [s: copy [1 2 3 4 5] t: skip s 4 clear s t]
fz-past-hash: func [/local s t] [s: make hash! [a 1 b 2 c 3] t: skip s 4 clear s t]
fz-past-list: func [/local s t] [s: make list! [1 2 3 4 5] t: skip s 4 clear s t]
fz-past-binary: func [/local s t] [s: copy #{0102030405} t: skip s 4 clear s t]
fz-recursive: func [/local b] [b: copy [1 2] append/only b b b]
fz-rec-object: func [/local o] [o: make object! [a: 1 self-ref: none] o/self-ref: o o]
fz-rec-hash: func [/local h] [h: make hash! [a 1] append/only h h h]
fz-rec-list: func [/local l] [l: make list! [1] append/only l l l]
fz-big-block: func [/local b] [b: make block! 2000 repeat i 2000 [append b i] b]
fz-big-string: func [/local s] [s: make string! 5000 loop 500 [append s "0123456789"] s]
)ZV";

}  // namespace fuzz
