// The security policy. Levels run allow (1) < ask (2) < throw (3) < quit (4);
// file access packs read, write and execute levels in three nibbles, with
// per-directory rules that match at a path boundary (case-sensitively: Linux
// paths are), against the path as written and against it with its symbolic
// links followed, the stricter answer winning, so that a link never reaches
// further than its target may be reached. Asking needs a terminal: without
// one, or in CGI mode, the program quits with the security message, as it
// does without a window.
#include "security.h"
#include "ports/console.h"
#include "core/boot.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/natives.h"
#include "core/startup.h"
#include "host/files.h"
#include "host/terminal.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The path is stored absolute and cleaned, without following links. The access is complete: secure
// fills nibbles that the spec leaves out from the access already in force for that path.
struct PathRule {
    std::string path;
    uint32_t access;
};

// The defaults allow everything, so a fresh object is also the reset state. The struct is copied
// freely: secure edits a copy and assigns it at the end, so an error midway leaves the live policy
// untouched.
struct SecurityPolicy {
    int net = SEC_ALLOW, library = SEC_ALLOW, shell = SEC_ALLOW, registry = SEC_ALLOW;
    uint32_t file = 0x111;
    std::vector<PathRule> rules;
};

SecurityPolicy policy;

const char* const level_names[5] = {nullptr, "allow", "ask", "throw", "quit"};

int nibble(uint32_t access, int i) { return (int)(access >> (4 * i)) & 15; }

// Rule /a/b matches /a/b and /a/b/c but not /a/bc. A target shorter than the rule already fails
// the compare, so the index after it stays in range.
bool path_matches(const std::string& rule, const std::string& target) {
    return target.compare(0, rule.size(), rule) == 0 && (target.size() == rule.size() || target[rule.size()] == '/');
}

// The last matching rule wins, not the longest, so the order of the rules matters: a broad rule
// placed after a narrower one overrides it.
uint32_t file_access_for(const SecurityPolicy& p, const std::string& target) {
    uint32_t access = p.file;
    for (const PathRule& r : p.rules)
        if (path_matches(r.path, target)) access = r.access;
    return access;
}

// The access for a target as the system will reach it: the rules' paths and
// the target with their links followed. Delete, rename, make-dir and link
// creation act on the last name itself, so only the directories above it count.
uint32_t resolved_file_access(const SecurityPolicy& p, const std::string& target, int access_code) {
    // Links are resolved on a copy at each check, so the stored rules keep their written paths and
    // a link changed later is seen.
    SecurityPolicy real = p;
    for (PathRule& r : real.rules) r.path = host_resolve_links(r.path, false);
    bool acts_on_name = access_code == 2 || access_code == 3 || access_code == 4 || access_code == 8;
    return file_access_for(real, host_resolve_links(target, acts_on_name));
}

// Merges a level spec into an access: non-zero nibbles replace the old ones.
uint32_t merge_access(uint32_t old, uint32_t spec) {
    // A zero nibble in the spec means "not mentioned" and keeps the old level: 0x111 merged with
    // 0x030 gives 0x131.
    for (int i = 0; i < 3; ++i)
        if (nibble(spec, i)) old = (old & ~(15u << (4 * i))) | ((uint32_t)nibble(spec, i) << (4 * i));
    return old;
}

std::string value_text(const Value* v) {
    // A missing or non-string target yields a stock message, so the prompt has some text to show.
    if (!v || !is_string_type(val_type(v))) return boot_message_text(4);
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

// An absolute, clean path without a trailing "/", resolved against `base`.
std::string clean_absolute(const std::string& path, const std::string& base) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        std::string b = base.empty() ? host_current_directory() : base;
        if (b.empty()) b.push_back('/');
        if (b.back() != '/') b += '/';
        full = b + full;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    // With base /a/b, the path ../c//d/. becomes /a/c/d. Empty and "." segments are dropped, and
    // ".." at the root has nothing to pop. The step past the slash takes i beyond the size after
    // the last segment, which ends the loop.
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string seg = full.substr(i, j - i);
        if (seg == "..") { if (!parts.empty()) parts.pop_back(); }
        else if (!seg.empty() && seg != ".") parts.push_back(seg);
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// An empty answer, given when no script path is available, makes clean_absolute fall back to the
// current directory.
std::string script_path() {
    if (!system_frame) return std::string();
    Value* script = system_field(SYS_SCRIPT);
    if (val_type(script) != T_OBJECT) return std::string();
    Value* path = frame_value(frm(val_object_frame(script)), 4);
    return is_string_type(val_type(path)) ? value_text(path) : std::string();
}

bool can_ask() { return !(startup_options.flags & OPT_CGI) && terminal_is_interactive(); }

[[noreturn]] void quit_security() {
    flush_console_output();
    quit_to_top_level(boot_message_text(3));
}

// The terminal prompt: answers true for yes or allow-all; quit ends the program.
bool ask_user(const std::string& text) {
    // Only the first character of the reply counts, and or-ing 0x20 lowers a capital (Y, 0x59,
    // becomes y, 0x79). An empty or unknown reply asks again, while failed input counts as a
    // refusal, so the loop cannot spin on a closed terminal.
    for (;;) {
        print_text(text.c_str());
        print_text("\nAllow? (y)es, (n)o, (a)llow all, (q)uit: ");
        flush_console_output();
        std::string line;
        if (!console_read_line(&line)) return false;
        switch (line.empty() ? 0 : line[0] | 0x20) {
        case 'y': return true;
        case 'n': return false;
        case 'a': allow_all_security(); return true;
        case 'q': exit_code = -22; quit_to_top_level(boot_message_text(3));
        default: break;
        }
    }
}

int level_of_word(const Value* w) {
    if (val_type(w) != T_WORD) return 0;
    const char* t = symbol_text(val_word_canon(w));
    // Zero is the answer for "not a level", so the search starts at 1, which also keeps the null
    // first entry away from strcmp.
    for (int i = 1; i <= 4; ++i)
        if (!strcmp(t, level_names[i])) return i;
    return 0;
}

// A level spec: a level word (all three nibbles) or [level access... ...].
uint32_t parse_level_spec(const Value* spec) {
    // The word ask gives 0x222; the block [ask read write throw execute] gives 0x322. Accesses not
    // named stay zero for merge_access to fill in, and a later mention of the same access replaces
    // an earlier one.
    int level = level_of_word(spec);
    if (level) return (uint32_t)level * 0x111;
    if (val_type(spec) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, spec);
    uint32_t access = 0;
    const Value* v = val_block_at(spec);
    while (!is_end(v)) {
        int l = level_of_word(v);
        if (!l) raise_error_1(ERR_INVALID_ARG, v);
        ++v;
        int accesses = 0;
        // The accesses after a level run up to the next level word or non-word. A level with no
        // access after it is an error.
        for (; val_type(v) == T_WORD && !level_of_word(v); ++v, ++accesses) {
            const char* a = symbol_text(val_word_canon(v));
            // Bit i of the mask selects nibble i of the access, so "all" is the three bits
            // together.
            uint32_t bits = !strcmp(a, "read") ? 1 : !strcmp(a, "write") ? 2 : !strcmp(a, "execute") ? 4
                          : !strcmp(a, "all") ? 7 : 0;
            if (!bits) raise_error_1(ERR_INVALID_ARG, v);
            for (int i = 0; i < 3; ++i)
                if (bits & (1u << i)) access = (access & ~(15u << (4 * i))) | ((uint32_t)l << (4 * i));
        }
        if (!accesses) raise_error_0(ERR_NO_OP_ARG);
    }
    return access;
}

void append_level(Series* out, uint32_t access) {
    // Three equal levels shorten to one word, so 0x222 is written as ask; otherwise each level is
    // paired with its access. parse_level_spec reads both forms back.
    if (nibble(access, 0) == nibble(access, 1) && nibble(access, 1) == nibble(access, 2) && nibble(access, 0)) {
        init_word_cell(append_none_cell(out), intern_word(level_names[nibble(access, 0)]));
        return;
    }
    Series* b = make_block(nullptr, 6);
    // The inner block is linked into out before it is filled, so it is reachable through out,
    // which the caller must have protected.
    set_series_value(append_none_cell(out), T_BLOCK, b, 0);
    static const char* const names[3] = {"read", "write", "execute"};
    for (int i = 0; i < 3; ++i) {
        int l = nibble(access, i);
        if (!l) continue;
        init_word_cell(append_none_cell(b), intern_word(level_names[l]));
        init_word_cell(append_none_cell(b), intern_word(names[i]));
    }
}

// Writes the policy in the form secure takes as its block argument. The answer lives in the shared
// RESULT_VALUE, so a caller that needs it for longer must copy it.
Value* policy_block(const SecurityPolicy& p) {
    GcProtectScope scope;
    Series* out = make_block(nullptr, 10 + 2 * (uint32_t)p.rules.size());
    protect_series(out);
    const std::pair<const char*, int> levels[] = {{"net", p.net}, {"library", p.library}, {"shell", p.shell}, {"registry", p.registry}};
    for (auto& [name, level] : levels) {
        init_word_cell(append_none_cell(out), intern_word(name));
        init_word_cell(append_none_cell(out), intern_word(level_names[level]));
    }
    // File has to come before the path rules: secure discards the rules it has collected when it
    // meets this word, so the other order would lose them on reading back.
    init_word_cell(append_none_cell(out), intern_word("file"));
    append_level(out, p.file);
    for (const PathRule& r : p.rules) {
        Value* f = append_none_cell(out);
        set_string_value(f, r.path.data(), (uint32_t)r.path.size());
        set_val_type(f, T_FILE);
        append_level(out, r.access);
    }
    set_series_value(RESULT_VALUE, T_BLOCK, out, 0);
    return RESULT_VALUE;
}

// Tells whether any level would drop, which is what makes secure ask the user first.
bool lowers(const SecurityPolicy& now, const SecurityPolicy& next) {
    if (next.net < now.net || next.library < now.library || next.shell < now.shell || next.registry < now.registry)
        return true;
    auto lower_access = [](uint32_t a, uint32_t b) {
        for (int i = 0; i < 3; ++i)
            if (nibble(b, i) < nibble(a, i)) return true;
        return false;
    };
    if (lower_access(now.file, next.file)) return true;
    // Comparing at the rule paths of both policies is enough, since access changes only at those
    // paths. It also catches a removed rule: if /a was throw and the new policy has only file
    // allow, the level at /a falls from 3 to 1.
    for (const auto* rules : {&now.rules, &next.rules})
        for (const PathRule& r : *rules)
            if (lower_access(file_access_for(now, r.path), file_access_for(next, r.path))) return true;
    return false;
}

}  // namespace

void check_security(int access, int category, const Value* target) {
    int level;
    std::string text = value_text(target);
    switch (category) {
    case SEC_FILE: {
        // A relative target is taken from the current directory, unlike the paths given to secure,
        // which start from the script's path.
        std::string path = clean_absolute(text, std::string());
        // Access code 0 is judged by the read nibble, every other code by the write nibble.
        int which = access == 0 ? 0 : 1;
        level = nibble(file_access_for(policy, path), which);
        // Without rules both lookups would answer the general file level, so the link resolution
        // is skipped.
        if (!policy.rules.empty()) level = std::max(level, nibble(resolved_file_access(policy, path, access), which));
        break;
    }
    case SEC_NET: level = policy.net; break;
    case SEC_LIBRARY: level = policy.library; break;
    case SEC_SHELL: level = policy.shell; break;
    default: level = policy.registry; break;
    }
    if (level <= SEC_ALLOW) return;
    // Throw is tested before can_ask, so it raises an error even without a terminal; an ask level
    // that cannot be asked ends the program instead.
    if (level == SEC_THROW) raise_error_0(ERR_SECURITY);
    if (level >= SEC_QUIT || !can_ask()) quit_security();
    int message = access <= 4 ? 6 + access : access + 6;  // codes 0-4 then 6-8: messages 6-14
    std::string prompt = std::string(boot_message_text(1)) + boot_message_text(message) + text;
    if (!ask_user(prompt)) raise_error_0(ERR_SECURITY);
}

// Drops the path rules as well as resetting the levels. The prompt's allow-all answer comes here.
void allow_all_security() {
    policy = SecurityPolicy();
}

// Zero means the option was not given and leaves that level alone. A file level applies to all
// three accesses, so 3 becomes 0x333; existing path rules stay.
void apply_command_line_security(int library, int shell, int network, int file) {
    if (library) policy.library = library;
    if (shell) policy.shell = shell;
    if (network) policy.net = network;
    if (file) policy.file = (uint32_t)file * 0x111;
}

void default_file_access_allow() { policy.file = 0x111; }

// secure 'level [word! block!]
ZV_NATIVE(secure) {
    (void)position;
    Value* spec = args;
    SecurityPolicy next = policy;
    if (val_type(spec) == T_WORD) {
        const char* w = symbol_text(val_word_canon(spec));
        int level = level_of_word(spec);
        if (!strcmp(w, "query")) return policy_block(policy);
        // The word form sets only net and file; library, shell, registry and the path rules carry
        // over from the copy.
        if (!strcmp(w, "none")) { next.net = SEC_ALLOW; next.file = 0x111; }
        else if (level) { next.net = level; next.file = (uint32_t)level * 0x111; }
        else raise_error_1(ERR_INVALID_ARG, spec);
    } else {
        // The block form starts from no rules, so its paths replace the old ones even if it names
        // none.
        std::vector<PathRule> collected;
        std::string base = script_path();
        for (const Value* v = val_block_at(spec); !is_end(v); v += 2) {
            // Items are read in pairs, so a missing second half must be caught before the step of
            // two passes the end.
            if (is_end(v + 1)) raise_error_1(ERR_INVALID_ARG, v);
            if (val_type(v) == T_FILE) {
                std::string path = clean_absolute(value_text(v), base);
                // A spec is merged into what the block has established so far for that path. With
                // file at 0x111, /a [throw write] gives 0x131, and a following /a/b [ask read]
                // inherits that and gives 0x132.
                SecurityPolicy partial = next;
                partial.rules = collected;
                uint32_t access = merge_access(file_access_for(partial, path), parse_level_spec(v + 1));
                collected.push_back({path, access});
                continue;
            }
            if (val_type(v) != T_WORD) raise_error_1(ERR_INVALID_ARG, v);
            const char* c = symbol_text(val_word_canon(v));
            if (!strcmp(c, "file")) {
                next.file = merge_access(next.file, parse_level_spec(v + 1));
                collected.clear();
                continue;
            }
            int level = level_of_word(v + 1);
            if (!level) raise_error_1(ERR_INVALID_ARG, v + 1);
            if (!strcmp(c, "net")) next.net = level;
            else if (!strcmp(c, "library")) next.library = level;
            else if (!strcmp(c, "shell")) next.shell = level;
            else if (!strcmp(c, "registry")) next.registry = level;
            else raise_error_1(ERR_INVALID_ARG, v);
        }
        next.rules = collected;
    }
    // Raising levels needs no consent. A refusal raises an error before the assignment below, so
    // the new levels are not applied.
    if (lowers(policy, next)) {
        if (!can_ask()) quit_security();
        if (!ask_user(boot_message_text(2))) raise_error_1(ERR_NEW_LEVEL, spec);
    }
    // The old policy must be rendered before it is replaced. The caller gets it as a block that
    // can be passed to secure again to restore it, with a prompt if that lowers a level.
    Value* before = policy_block(policy);
    Value result = *before;
    policy = next;
    *RESULT_VALUE = result;
    return RESULT_VALUE;
}
