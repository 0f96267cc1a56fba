// Build-time generator: reads the spec blocks of the built-in actions and
// natives (`name: action [...]`, `name: native [...]`) and writes one header
// of named argument slots, so native code says `find_args::last` instead of a
// bare slot number, plus the slot names in order, which start-up compares
// with the spec it loads (a spec changed without a rebuild fails loudly).
// A slot is each word, lit-word, get-word or refinement at the top of a spec
// block, counted from 0, as the function's frame counts them.
// Usage: zvargs OUTPUT.h ACTIONS.zv NATIVES.zv
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

struct Spec {
    std::string name;               // the language name
    std::vector<std::string> slots; // the slot words, in order, without sigils
};

namespace {

struct Reader {
    const std::string& text;
    size_t at = 0;
    int line = 1;
    std::string file;

    [[noreturn]] void fail(const char* what) const {
        std::fprintf(stderr, "%s:%d: zvargs: %s\n", file.c_str(), line, what);
        std::exit(1);
    }
    bool done() const { return at >= text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }

    // White space and comments.
    void skip_space() {
        while (!done()) {
            char c = text[at];
            if (c == '\n') { ++line; ++at; }
            else if (std::isspace((unsigned char)c)) ++at;
            else if (c == ';') { while (!done() && text[at] != '\n') ++at; }
            else break;
        }
    }
    void skip_quoted() {  // "..." with ^ escapes, on one line
        for (++at; !done() && text[at] != '"'; ++at) {
            if (text[at] == '^') ++at;
            if (text[at] == '\n') fail("line end inside a string");
        }
        if (done()) fail("unterminated string");
        ++at;
    }
    void skip_braced() {  // {...} nested, with ^ escapes
        int depth = 0;
        for (; !done(); ++at) {
            char c = text[at];
            if (c == '^') { ++at; continue; }
            if (c == '\n') ++line;
            if (c == '{') ++depth;
            if (c == '}' && --depth == 0) { ++at; return; }
        }
        fail("unterminated {string}");
    }
    // One token as text; strings and blocks come back whole.
    std::string token() {
        skip_space();
        size_t start = at;
        char c = peek();
        if (c == '"') skip_quoted();
        else if (c == '{') skip_braced();
        else if (c == '[' || c == ']' || c == '(' || c == ')') ++at;
        else while (!done() && !std::isspace((unsigned char)text[at]) && !std::strchr("[]();\"{", text[at])) ++at;
        return text.substr(start, at - start);
    }
    void skip_block() {  // after its opening bracket
        for (int depth = 1; depth;) {
            if (done()) fail("unterminated block");
            std::string t = token();
            if (t == "[" || t == "(") ++depth;
            else if (t == "]" || t == ")") --depth;
        }
    }
};

bool is_word_char(char c) { return std::isalnum((unsigned char)c) || std::strchr("-?!*+~_=<>&|.'", c); }

// The slot words of one spec block, after its opening bracket.
std::vector<std::string> read_slots(Reader& r) {
    std::vector<std::string> slots;
    for (;;) {
        if (r.done()) r.fail("unterminated spec block");
        std::string t = r.token();
        if (t == "]") return slots;
        if (t == "[" || t == "(") { r.skip_block(); continue; }
        if (t.empty() || t[0] == '"' || t[0] == '{') continue;
        std::string word = t;
        if (word[0] == '/' || word[0] == '\'' || word[0] == ':') word.erase(0, 1);
        if (word.empty() || !is_word_char(word[0]) || std::isdigit((unsigned char)word[0]))
            r.fail(("not a slot word in a spec block: " + t).c_str());
        slots.push_back(word);
    }
}

std::vector<Spec> read_specs(const std::string& path, const std::string& maker) {
    std::ifstream in(path, std::ios::binary);
    if (!in) { std::fprintf(stderr, "zvargs: cannot read %s\n", path.c_str()); std::exit(1); }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Reader r{text, 0, 1, path};
    std::vector<Spec> specs;
    std::string previous;
    for (r.skip_space(); !r.done(); r.skip_space()) {
        std::string t = r.token();
        if (t == "[" || t == "(") {
            r.skip_block();
        } else if (t == maker && previous.size() > 1 && previous.back() == ':') {
            if (r.token() != "[") r.fail("a spec block must follow");
            specs.push_back({previous.substr(0, previous.size() - 1), read_slots(r)});
            t.clear();
        }
        previous = t;
    }
    return specs;
}

// A C++ identifier for a language word: - becomes _, ? becomes q, ! becomes x,
// ~ is dropped, and a C++ keyword takes a trailing _.
std::string identifier(const std::string& word) {
    static const std::set<std::string> keywords = {
        "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
        "case", "catch", "char", "class", "compl", "concept", "const", "consteval", "constexpr",
        "constinit", "continue", "decltype", "default", "delete", "do", "double", "else", "enum",
        "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
        "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr",
        "operator", "or", "or_eq", "private", "protected", "public", "register", "requires",
        "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
        "throw", "true", "try", "typedef", "typename", "union", "unsigned", "using", "virtual",
        "void", "volatile", "while", "xor", "xor_eq"};
    std::string id;
    for (char c : word) {
        if (c == '-') id += '_';
        else if (c == '?') id += 'q';
        else if (c == '!') id += 'x';
        else if (c == '~') continue;  // and~ is the and operator's action
        else if (std::isalnum((unsigned char)c) || c == '_') id += c;
        else { std::fprintf(stderr, "zvargs: no identifier for %s\n", word.c_str()); std::exit(1); }
    }
    if (keywords.count(id)) id += '_';
    return id;
}

void write_table(std::ostringstream& out, const char* table, const std::vector<Spec>& specs) {
    for (size_t i = 0; i < specs.size(); ++i) {
        out << "inline constexpr const char* " << table << "_" << i << "_slots[] = {";
        for (const std::string& s : specs[i].slots) out << "\"" << s << "\", ";
        out << "nullptr};\n";
    }
    out << "inline constexpr SpecSlots " << table << "[] = {\n";
    for (size_t i = 0; i < specs.size(); ++i)
        out << "    {\"" << specs[i].name << "\", " << table << "_" << i << "_slots, "
            << specs[i].slots.size() << "},\n";
    out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) { std::fprintf(stderr, "usage: zvargs out.h actions.zv natives.zv\n"); return 2; }
    std::vector<Spec> actions = read_specs(argv[2], "action");
    std::vector<Spec> natives = read_specs(argv[3], "native");

    std::ostringstream out;
    out << "// Generated by zvargs from the built-in spec blocks; do not edit.\n"
           "// <function>_args::<slot> is the argument or refinement slot of that word.\n"
           "#pragma once\n\n";
    std::set<std::string> seen;
    for (const auto* list : {&actions, &natives}) {
        for (const Spec& spec : *list) {
            std::string space = identifier(spec.name);
            if (space.back() == '_') space.pop_back();  // and_ (from and~) is and_args
            space += "_args";
            if (!seen.insert(space).second) {
                std::fprintf(stderr, "zvargs: %s is specified twice\n", spec.name.c_str());
                return 1;
            }
            out << "namespace " << space << " { enum : int { ";
            for (size_t i = 0; i < spec.slots.size(); ++i)
                out << (i ? ", " : "") << identifier(spec.slots[i]) << " = " << i;
            out << " }; }\n";
        }
    }
    out << "\n// The slot names in order, to compare with the specs start-up loads.\n"
           "struct SpecSlots { const char* function; const char* const* slots; int count; };\n";
    write_table(out, "action_spec_slots", actions);
    write_table(out, "native_spec_slots", natives);
    out << "inline constexpr int ACTION_SPEC_COUNT = " << actions.size() << ";\n"
        << "inline constexpr int NATIVE_SPEC_COUNT = " << natives.size() << ";\n";

    std::ofstream f(argv[1], std::ios::binary);
    f << out.str();
    return f ? 0 : 1;
}
