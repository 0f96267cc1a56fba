// The draw dialect: the `draw` native and run_draw_block, which walk a block
// of commands, collect each command's arguments by datatype and record into a
// DrawContext; the picture is rendered in one pass after the last command, so
// a block that fails part-way leaves the target image unchanged.
#include "graphics/draw_dialect.h"

#include "core/components.h"
#include "core/context.h"
#include "core/error.h"
#include "core/symbols.h"
#include "core/types/image.h"
#include "graphics/draw_context.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using draw::DrawContext;
using draw::DrawImage;

namespace {

// The order must match enum Command, because a word's position plus one is its command number:
// "box" is the fourth word and CMD_BOX is 4. A new command needs an entry at the same place in
// both lists and a higher COMMAND_COUNT.
const char* const command_words[] = {
    "anti-alias", "arc", "arrow", "box", "spline", "circle", "clip", "curv", "curve", "ellipse", "fill-pen",
    "fill-rule", "flood", "font", "gamma", "hline", "triangle", "image", "image-filter", "invert-matrix", "line",
    "line-cap", "line-join", "line-pattern", "line-width", "matrix", "move", "pen", "polygon", "push", "qcurv",
    "qcurve", "reset-matrix", "rotate", "scale", "shape", "skew", "text", "transform", "translate", "vline",
};
// Numbering starts at 1 because 0 means "not a command" in command_number and in Fetched.
enum Command {
    CMD_ANTI_ALIAS = 1, CMD_ARC, CMD_ARROW, CMD_BOX, CMD_SPLINE, CMD_CIRCLE, CMD_CLIP, CMD_CURV, CMD_CURVE,
    CMD_ELLIPSE, CMD_FILL_PEN, CMD_FILL_RULE, CMD_FLOOD, CMD_FONT, CMD_GAMMA, CMD_HLINE, CMD_TRIANGLE, CMD_IMAGE,
    CMD_IMAGE_FILTER, CMD_INVERT_MATRIX, CMD_LINE, CMD_LINE_CAP, CMD_LINE_JOIN, CMD_LINE_PATTERN, CMD_LINE_WIDTH,
    CMD_MATRIX, CMD_MOVE, CMD_PEN, CMD_POLYGON, CMD_PUSH, CMD_QCURV, CMD_QCURVE, CMD_RESET_MATRIX, CMD_ROTATE,
    CMD_SCALE, CMD_SHAPE, CMD_SKEW, CMD_TEXT, CMD_TRANSFORM, CMD_TRANSLATE, CMD_VLINE,
};
constexpr int COMMAND_COUNT = 41;

// Position 0 is the placeholder that searches skip.
const char* const keyword_words[] = {
    nullptr, "radial", "conic", "diamond", "linear", "diagonal", "cubic", "non-zero", "even-odd", "border",
    "nearest", "bilinear", "butt", "square", "rounded", "miter", "miter-bevel", "round", "bevel", "closed",
    "anti-aliased", "vectorial", "aliased", "normal", "repeat", "reflect",
};
// Counts the words after the placeholder. The walkers use bare positions, such as 7 to 8 for the
// fill rules and 20 to 22 for the text modes, so inserting a keyword in the middle would shift
// those ranges.
constexpr int KEYWORD_COUNT = 25;
// Segments per spline span; more only multiplies vertices nobody can see.
constexpr int MAX_SPLINE_SEGMENTS = 1000;
// Needed by name because "round" sits among the line joins, yet line-cap accepts it too.
enum { KW_ROUND = 17 };

// Slot 0 is left unused so that an index is directly the command number; keyword_canon follows the
// same scheme.
uint32_t command_canon[COMMAND_COUNT + 1];
uint32_t keyword_canon[KEYWORD_COUNT + 1];
bool tables_resolved = false;

// Interns each word once and keeps its canonical symbol, so later lookups compare integers instead
// of text. It has to run before the first command_number or keyword_position call, which is why
// run_draw_block starts with it.
void resolve_tables() {
    if (tables_resolved) return;
    for (int i = 0; i < COMMAND_COUNT; ++i) command_canon[i + 1] = symbol_canon(intern_word(command_words[i]));
    for (int i = 1; i <= KEYWORD_COUNT; ++i) keyword_canon[i] = symbol_canon(intern_word(keyword_words[i]));
    tables_resolved = true;
}

bool is_word_like(const Value* v) { return is_type(v, T_WORD) || is_type(v, T_LIT_WORD); }

int command_number(const Value* v) {
    if (!is_word_like(v)) return 0;
    uint32_t canon = val_word_canon(v);
    for (int i = 1; i <= COMMAND_COUNT; ++i)
        if (command_canon[i] == canon) return i;
    return 0;
}

// Returns the index into keyword_words, so "linear" gives 4, or 0 for a value that is no keyword.
// Callers subtract the first position of a group to get the option number.
int keyword_position(const Value* v) {
    if (!is_word_like(v)) return 0;
    uint32_t canon = val_word_canon(v);
    for (int i = 1; i <= KEYWORD_COUNT; ++i)
        if (keyword_canon[i] == canon) return i;
    return 0;
}

// A keyword tested in its exact lower-case spelling.
bool is_exact_word(const Value* v, const char* text) {
    if (!is_word_like(v)) return false;
    // Takes the symbol as it was spelled, not its canon, so "Closed" does not match "closed".
    // Comparing the lengths first keeps memcmp within both texts.
    uint32_t sym = val_word_sym(v);
    size_t n = std::strlen(text);
    return symbol_length(sym) == n && std::memcmp(symbol_text(sym), text, n) == 0;
}

// A value as the dialect sees it, with its command number (0 for an argument).
struct Fetched {
    Value value;
    // The cell in the block, before any lookup. Errors report it, and the shape walker reads its
    // datatype to tell a relative command from an absolute one.
    const Value* written;
    int command;
};

// Command names and keywords win over variables, so a variable called line cannot be used as an
// argument. Other words are looked up one level deep, and paths are evaluated; anything else
// passes through as it stands.
Fetched fetch(const Value* cell) {
    Fetched f{*cell, cell, 0};
    if (is_word_like(cell)) {
        if ((f.command = command_number(cell))) return f;
        if (keyword_position(cell)) return f;
        f.value = *get_word_value(cell);
        // A variable may hold a command word, so with cmd set to the word box, cmd starts a box
        // command. A path result gets no such test and is always an argument.
        f.command = command_number(&f.value);
        return f;
    }
    if (is_type(cell, T_PATH)) f.value = *get_path_value(cell);
    return f;
}

// ---- argument slots ---------------------------------------------------------------------------

struct DrawArgs {
    // Arguments sorted by datatype, each kind in its order of appearance. The counters tell a
    // value that was given from a default: n[0] is 0 both for a written 0 and for no number, and
    // numbers tells them apart.
    double n[6] = {0, 0, 0, 0, 0, 0};
    int numbers = 0;
    int px[4] = {0, 0, 0, 0}, py[4] = {0, 0, 0, 0};
    int points = 0;
    agg::rgba8 c[4];
    int colours = 0;
    std::string s[2];
    int strings = 0;
    bool l[2] = {false, false};
    int logics = 0;
    // These pointers, like image, block and object below, aim into the argument list, so a
    // DrawArgs must not outlive the vector it was collected from.
    const Value* w[2] = {nullptr, nullptr};
    int words = 0;
    const Value* image = nullptr;
    const Value* block = nullptr;
    const Value* object = nullptr;
};

agg::rgba8 tuple_colour(const Value* t) {
    const uint8_t* b = val_tuple(t);
    int len = val_tuple_len(t);
    uint8_t alpha = len >= 4 ? b[3] : 0;
    return agg::rgba8(len > 0 ? b[0] : 0, len > 1 ? b[1] : 0, len > 2 ? b[2] : 0, 255 - alpha);
}

std::string string_text(const Value* v) {
    Series* s = val_series(v);
    uint32_t index = val_index(v);
    // At or past the tail there is no text left, and the unsigned subtraction below would wrap if
    // the index were beyond it.
    if (index >= s->tail) return std::string();
    return std::string(ser_chars(s) + index, s->tail - index);
}

// Since datatypes have separate slots, a command accepts its numbers, points and colours in
// whatever order they are mixed. Values beyond a slot's capacity are dropped without an error;
// commands that take a longer list of points go back to the argument vector.
void collect_args(const std::vector<Fetched>& list, DrawArgs& a, const draw::DrawTarget& target) {
    // Slot 1 starts at the far corner and points stays 0, so "box 10x10" on a 100 by 80 target
    // runs to 99x79, and "box" alone covers the whole target.
    a.px[1] = target.width - 1;
    a.py[1] = target.height - 1;
    a.c[0] = agg::rgba8(target.background.r, target.background.g, target.background.b, 0);
    // Uses up a colour slot with a transparent entry, so "pen none" turns the pen off and later
    // colours keep their positions.
    auto no_colour = [&]() {
        if (a.colours < 4) a.c[a.colours].a = 0, ++a.colours;
    };
    for (const Fetched& f : list) {
        const Value* v = &f.value;
        switch (val_type(v)) {
        case T_INTEGER: if (a.numbers < 6) a.n[a.numbers++] = val_int(v); break;
        case T_DECIMAL: if (a.numbers < 6) a.n[a.numbers++] = val_decimal(v); break;
        case T_PAIR:
            if (a.points < 4) a.px[a.points] = val_pair_x(v), a.py[a.points] = val_pair_y(v), ++a.points;
            break;
        case T_TUPLE: if (a.colours < 4) a.c[a.colours++] = tuple_colour(v); break;
        case T_NONE: no_colour(); break;
        case T_LOGIC:
            // A logic value fills three kinds of slot at once: logic, word and colour. Each
            // command reads the one it needs, so code that tests a.words or a.colours must expect
            // a logic value to have been counted there.
            if (a.logics < 2) a.l[a.logics++] = val_logic(v);
            if (a.words < 2) a.w[a.words++] = v;
            no_colour();
            break;
        case T_WORD:
        case T_LIT_WORD:
            if (a.words < 2) a.w[a.words++] = v;
            no_colour();
            break;
        case T_STRING: if (a.strings < 2) a.s[a.strings++] = string_text(v); break;
        case T_IMAGE: if (!a.image) a.image = v; break;
        // The last block wins, whereas for images and objects the first one is kept.
        case T_BLOCK: a.block = v; break;
        case T_OBJECT: if (!a.object) a.object = v; break;
        // Reached also when a word was looked up and its value has a datatype the dialect does not
        // take; the error shows the word as written, not its value.
        default: raise_error_1(ERR_INVALID_ARG, f.written);
        }
    }
}

DrawImage image_of(const Value* image) {
    ImageHeader* h = image_header(image);
    DrawImage d;
    d.pixels = image_pixels(image);
    d.width = h->width;
    d.height = h->height;
    // A series shorter than its header says draws nothing rather than
    // reading past the pixels.
    if ((uint64_t)d.width * (uint64_t)d.height > image_pixel_count(image)) d = DrawImage();
    return d;
}

// ---- the walkers ------------------------------------------------------------------------------

struct Walker {
    // Both walkers record into the same context. run_block and run_shape_block split a block with
    // walk(), and a push or shape command in run_command starts the walk of its nested block.
    DrawContext& dc;
    const draw::DrawTarget& target;

    void run_block(const Value* first);
    void run_command(int command, const std::vector<Fetched>& args);
    void run_shape_block(const Value* first);
    void run_shape_command(int command, bool relative, const std::vector<Fetched>& args);
};

// Splits a block into commands and their arguments; `run` gets each.
template <class Run>
void walk(const Value* first, Run run) {
    const Value* pos = first;
    Fetched head = is_end(pos) ? Fetched{} : fetch(pos);
    while (!is_end(pos)) {
        // Can fail just for the first value of a block: later on head is replaced only by a value
        // that has a command number, and everything before it counts as an argument.
        if (!head.command) raise_error_1(ERR_INVALID_ARG, head.written);
        Fetched command = head;
        std::vector<Fetched> args;
        ++pos;
        while (!is_end(pos)) {
            Fetched f = fetch(pos);
            // Stops without advancing pos, so the outer loop meets this same cell as the next
            // command and steps over it there. Keeping the fetched value in head avoids a second
            // lookup.
            if (f.command) { head = f; break; }
            args.push_back(f);
            ++pos;
        }
        run(command, args);
    }
}

void Walker::run_block(const Value* first) {
    walk(first, [&](const Fetched& command, const std::vector<Fetched>& args) { run_command(command.command, args); });
}

void Walker::run_shape_block(const Value* first) {
    walk(first, [&](const Fetched& command, const std::vector<Fetched>& args) {
        // Inside a shape block 'line is relative and line is absolute. The written cell decides,
        // so a variable that holds a command word gives the absolute form.
        run_shape_command(command.command, is_type(command.written, T_LIT_WORD), args);
    });
}

// Collects without the limit of DrawArgs, which keeps four points at most. The pointers stay valid
// as long as the argument vector is not changed.
std::vector<const Value*> values_of_type(const std::vector<Fetched>& args, uint8_t type) {
    std::vector<const Value*> out;
    for (const Fetched& f : args)
        if (is_type(&f.value, type)) out.push_back(&f.value);
    return out;
}

bool is_number(const Value* v) { return is_type(v, T_INTEGER) || is_type(v, T_DECIMAL); }
double number_of(const Value* v) { return is_type(v, T_INTEGER) ? val_int(v) : val_decimal(v); }

// The offset of W0 inside the keyword positions first..last, or -1 for
// another word; `fallback` when there is no word.
int keyword_choice(const DrawArgs& a, int first, int last, int fallback) {
    // For fill-rule the range is 7 to 8, so "even-odd" at position 8 gives 1. The caller's
    // fallback is the number argument, so "fill-rule 1" selects the same rule.
    if (!a.words) return fallback;
    int k = keyword_position(a.w[0]);
    return k >= first && k <= last ? k - first : 0;
}

void Walker::run_command(int command, const std::vector<Fetched>& args) {
    DrawArgs a;
    collect_args(args, a, target);
    auto P = [&](int i) { return std::pair<double, double>(a.px[i], a.py[i]); };
    switch (command) {
    case CMD_ANTI_ALIAS: dc.set_anti_alias(a.logics ? a.l[0] : false); break;
    case CMD_ARC: {
        // A word takes precedence; without one, a third number other than 0 closes the arc, after
        // the start angle and the sweep.
        bool closed = a.words ? is_exact_word(a.w[0], "closed") : a.n[2] != 0;
        dc.arc(a.px[0], a.py[0], a.px[1], a.py[1], a.n[0], a.n[1], closed);
        break;
    }
    case CMD_ARROW: dc.set_arrow(a.px[0], a.py[0]); break;
    case CMD_BOX:
        if (a.numbers) dc.rounded_box(a.px[0], a.py[0], a.px[1], a.py[1], a.n[0]);
        else dc.box(a.px[0], a.py[0], a.px[1], a.py[1]);
        break;
    case CMD_SPLINE: {
        if (args.size() < 3) break;
        // The upper limit is applied while the value is still a double, before it becomes an int:
        // 5000 gives 1000, and 0.5 or a missing number gives 1.
        int segments = a.numbers && a.n[0] >= 1 ? draw::clamp_int(std::min(a.n[0], (double)MAX_SPLINE_SEGMENTS)) : 1;
        std::vector<const Value*> pts = values_of_type(args, T_PAIR);
        if (pts.empty()) break;
        dc.path_start(val_pair_x(pts[0]), val_pair_y(pts[0]));
        for (size_t i = 1; i < pts.size(); ++i) dc.path_point(val_pair_x(pts[i]), val_pair_y(pts[i]));
        bool closed = a.words ? is_exact_word(a.w[0], "closed") : a.n[1] != 0;
        dc.spline(segments, closed);
        break;
    }
    case CMD_CIRCLE: {
        double rx = a.numbers ? a.n[0] : a.px[0];
        double ry = a.numbers >= 2 ? a.n[1] : rx;
        dc.ellipse(a.px[0], a.py[0], rx, ry);
        break;
    }
    case CMD_CLIP: dc.add_clip(a.px[0], a.py[0], a.px[1], a.py[1]); break;
    case CMD_CURVE:
        if (a.points <= 2) dc.curve3(a.px[0], a.py[0], a.px[1], a.py[1], a.px[1], a.py[1]);
        else if (a.points == 3) dc.curve3(a.px[0], a.py[0], a.px[1], a.py[1], a.px[2], a.py[2]);
        else dc.curve4(a.px[0], a.py[0], a.px[1], a.py[1], a.px[2], a.py[2], a.px[3], a.py[3]);
        break;
    case CMD_ELLIPSE: dc.ellipse(a.px[0], a.py[0], a.px[1], a.py[1]); break;
    // Three forms: an image, a single colour, or a gradient. Words and none count as colours here,
    // so "fill-pen linear" followed by one tuple already makes two and takes the gradient path.
    case CMD_FILL_PEN: {
        if (a.image) {
            dc.set_fill_pen(agg::rgba8(0, 0, 0, 255), image_of(a.image));
        } else if (a.colours < 2) {
            dc.set_fill_pen(a.c[0], DrawImage());
        } else {
            std::vector<uint8_t> stops;
            for (const Value* t : values_of_type(args, T_TUPLE)) {
                // Caps the gradient at 255 colours, four bytes each.
                if (stops.size() >= 255 * 4) break;
                agg::rgba8 c = tuple_colour(t);
                // Turns the opacity back into the transparency form of a tuple, which is the form
                // set_fill_gradient is given.
                stops.insert(stops.end(), {c.r, c.g, c.b, (uint8_t)(255 - c.a)});
            }
            int kind = 0, spread = 0;
            // Runs backwards so that the first word of each group is written last and wins.
            // Positions 1 to 6 choose the kind and 23 to 25 the spread, so "conic" gives kind 1
            // and "reflect" spread 2, in either order.
            for (int i = a.words - 1; i >= 0; --i) {
                int k = keyword_position(a.w[i]);
                if (k >= 1 && k <= 6) kind = k - 1;
                else if (k >= 23 && k <= 25) spread = k - 23;
            }
            dc.set_fill_gradient(kind, a.px[0], a.py[0], a.n[0], a.n[1], a.n[2], a.n[3], a.n[4], stops.data(),
                                 (int)stops.size() / 4, spread);
        }
        break;
    }
    case CMD_FILL_RULE: dc.set_fill_rule(keyword_choice(a, 7, 8, draw::clamp_int(a.n[0]))); break;
    case CMD_FONT: {
        if (args.empty() || !is_type(&args[0].value, T_OBJECT)) break;
        Frame* f = frm(val_object_frame(&args[0].value));
        auto field = [&](const char* name) -> const Value* {
            // Looks the field up by canonical symbol. An absent field comes back as null, and the
            // tests below then fall back to arial, size 12 and no style.
            int i = context_index_of_symbol(f, symbol_canon(intern_word(name)));
            return i > 0 ? frame_value(f, (uint32_t)i) : nullptr;
        };
        const Value* name = field("name");
        const Value* size = field("size");
        const Value* style = field("style");
        std::string font_name = name && is_string_type(val_type(name)) ? string_text(name) : "arial";
        double font_size = size && is_type(size, T_INTEGER) && val_int(size) > 0 ? val_int(size) : 12;
        bool bold = false, italic = false, underline = false;
        auto style_word = [&](const Value* w) {
            if (!is_word_like(w)) return;
            uint32_t canon = val_word_canon(w);
            if (canon == symbol_canon(intern_word("bold"))) bold = true;
            if (canon == symbol_canon(intern_word("italic"))) italic = true;
            if (canon == symbol_canon(intern_word("underline"))) underline = true;
        };
        if (style && is_type(style, T_BLOCK)) {
            // Begins at the block's current index, not at its head. Elements that are not words
            // are passed over, and a style may also be a single word instead of a block.
            for (const Value* w = val_block_head(style) + val_index(style); !is_end(w); ++w) style_word(w);
        } else if (style) {
            style_word(style);
        }
        dc.set_font(font_name, font_size, bold, italic, underline);
        break;
    }
    case CMD_GAMMA: dc.set_gamma(a.n[0]); break;
    case CMD_TRIANGLE: {
        double pts[6] = {(double)a.px[0], (double)a.py[0], (double)a.px[1], (double)a.py[1], 0, 0};
        // Two points give a right-angled triangle: 10x20 and 50x60 put the third corner at 10, 60.
        if (a.points >= 3) pts[4] = a.px[2], pts[5] = a.py[2];
        else pts[4] = a.px[0], pts[5] = a.py[1];
        agg::rgba8 c0 = a.c[0];
        agg::rgba8 c1 = a.colours >= 2 ? a.c[1] : c0;
        agg::rgba8 c2 = a.colours >= 3 ? a.c[2] : c1;
        if (a.colours == 2) c2 = agg::rgba8(~c0.r & 255, ~c0.g & 255, ~c0.b & 255, ~c0.a & 255);
        dc.triangle(pts, c0, c1, c2, a.colours > 0, a.n[0]);
        break;
    }
    case CMD_IMAGE: {
        if (!a.image) break;
        DrawImage img = image_of(a.image);
        agg::rgba8 key = a.colours ? a.c[0] : agg::rgba8(0, 0, 0, 0);
        bool border = a.words && is_exact_word(a.w[0], "border");
        if (a.points <= 1) {
            dc.image(img, a.px[0], a.py[0], border, key);
            break;
        }
        // Corners run round the image from the first point. Two points span an upright rectangle:
        // 10x20 and 50x60 give (10,20), (50,20), (50,60), (10,60). With three points the fourth
        // corner takes x from the first and y from the third.
        std::pair<double, double> c[4] = {P(0), {a.px[1], a.py[0]}, P(1), {a.px[0], a.py[1]}};
        if (a.points == 3) c[1] = P(1), c[2] = P(2), c[3] = {a.px[0], a.py[2]};
        if (a.points >= 4) c[1] = P(1), c[2] = P(2), c[3] = P(3);
        dc.path_start(c[0].first, c[0].second);
        for (int i = 1; i < 4; ++i) dc.path_point(c[i].first, c[i].second);
        dc.image_quad(img, border, key);
        break;
    }
    case CMD_IMAGE_FILTER: dc.set_image_filter(keyword_choice(a, 10, 11, draw::clamp_int(a.n[0]))); break;
    case CMD_INVERT_MATRIX: dc.invert_matrix(); break;
    case CMD_LINE:
        // Pairs of consecutive arguments that are both points; anything else
        // between them breaks the line there.
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            const Value* p = &args[i].value;
            const Value* q = &args[i + 1].value;
            if (is_type(p, T_PAIR) && is_type(q, T_PAIR))
                dc.line(val_pair_x(p), val_pair_y(p), val_pair_x(q), val_pair_y(q));
        }
        break;
    case CMD_LINE_CAP:
        // "round" is at position 17, outside the cap range of 12 to 14, so it is mapped by hand to
        // 2, the number that "rounded" gets from 14 - 12.
        if (a.words && keyword_position(a.w[0]) == KW_ROUND) dc.set_line_cap(2);
        else dc.set_line_cap(keyword_choice(a, 12, 14, draw::clamp_int(a.n[0])));
        break;
    case CMD_LINE_JOIN: {
        int join = keyword_choice(a, 15, 18, draw::clamp_int(a.n[0]));
        // The one command sets both joins, so the inner join does not keep an older value.
        dc.set_line_join(join);
        dc.set_inner_join(join);
        break;
    }
    case CMD_LINE_PATTERN: {
        if (a.numbers < 2) dc.set_pattern_colour(agg::rgba8(0, 0, 0, 0));
        std::vector<double> dashes(1, 0.0);
        for (const Fetched& f : args) {
            // Stops at the first value that is not a number, or once six lengths follow the count
            // slot.
            if (!is_number(&f.value) || dashes.size() > 6) break;
            dashes.push_back(number_of(&f.value));
        }
        // Slot 0 was reserved at the start and can be filled only now that the count is known.
        dashes[0] = (double)(dashes.size() - 1);
        dc.set_line_pattern(std::move(dashes));
        break;
    }
    case CMD_LINE_WIDTH: dc.set_line_width(a.n[0]); break;
    case CMD_MATRIX: {
        if (!a.block) break;
        double m[6];
        int count = 0;
        for (const Value* v = val_block_head(a.block) + val_index(a.block); !is_end(v); ++v) {
            // Elements are fetched like arguments, so the block may name variables that hold
            // numbers.
            Fetched f = fetch(v);
            if (!is_number(&f.value)) raise_error_1(ERR_INVALID_ARG, v);
            if (count < 6) m[count] = number_of(&f.value);
            // Keeps counting past six without storing, so that a block of seven numbers is refused
            // below instead of being cut short.
            ++count;
        }
        if (count != 6) raise_error_1(ERR_INVALID_ARG, args.back().written);
        dc.matrix(m);
        break;
    }
    case CMD_PEN:
        if (a.image) {
            dc.set_pen(agg::rgba8(0, 0, 0, 255), image_of(a.image));
        } else {
            // A second colour is for the pattern; with just one colour the earlier pattern colour
            // stays in force.
            if (a.colours >= 2) dc.set_pattern_colour(a.c[1]);
            dc.set_pen(a.c[0], DrawImage());
        }
        break;
    case CMD_POLYGON: {
        std::vector<const Value*> pts = values_of_type(args, T_PAIR);
        if (pts.empty()) break;
        dc.path_start(val_pair_x(pts[0]), val_pair_y(pts[0]));
        for (size_t i = 1; i < pts.size(); ++i) dc.path_point(val_pair_x(pts[i]), val_pair_y(pts[i]));
        dc.close_polygon();
        break;
    }
    // The push and pop enclose the nested block, so its matrix changes end with it. An error
    // inside skips the pop, which does no harm because the context is then thrown away.
    case CMD_PUSH:
        dc.push_matrix();
        if (a.block) run_block(val_block_head(a.block) + val_index(a.block));
        dc.pop_matrix();
        break;
    case CMD_RESET_MATRIX: dc.reset_matrix(); break;
    case CMD_ROTATE: dc.rotate(a.n[0]); break;
    case CMD_SCALE:
    case CMD_SKEW:
    case CMD_TRANSLATE: {
        double x = a.n[0], y = a.n[1];
        // A pair replaces both numbers, so "translate 10x5" and "translate 10 5" do the same.
        if (a.points) x = a.px[0], y = a.py[0];
        if (command == CMD_SCALE) dc.scale(x, y);
        else if (command == CMD_SKEW) dc.skew(x, y);
        else dc.translate(x, y);
        break;
    }
    case CMD_SHAPE:
        if (!a.block) break;
        // The nested commands extend one path, so begin_shape() must come before them and
        // close_polygon() after them.
        dc.begin_shape();
        run_shape_block(val_block_head(a.block) + val_index(a.block));
        dc.close_polygon();
        break;
    case CMD_TRANSFORM: dc.transform(a.n[0], a.px[0], a.py[0], a.n[1], a.n[2], a.px[1], a.py[1]); break;
    case CMD_TEXT: {
        std::vector<double> path;
        // One point is just the position of the text. From two on, all the points are handed over
        // as a flat list of x and y for the text to follow.
        if (a.points >= 2)
            for (const Value* p : values_of_type(args, T_PAIR)) path.push_back(val_pair_x(p)), path.push_back(val_pair_y(p));
        bool closed_word = false;
        for (int i = a.words - 1; i >= 0; --i) {
            if (is_exact_word(a.w[i], "closed")) closed_word = true;
            int k = keyword_position(a.w[i]);
            // A mode word stands for the first number, so the number that was given moves up one
            // place: "vectorial 500" ends as n[0] = 1 and n[1] = 500, the same as writing 1 500.
            if (k >= 20 && k <= 22) a.n[1] = a.n[0], a.n[0] = k - 20;
        }
        bool closed = closed_word || a.n[2] != 0;
        double mode = a.n[0];
        if (mode != 0 && mode != 1 && mode != 2) break;
        dc.text(a.px[0], a.py[0], (int)mode, a.strings ? a.s[0] : std::string(), path, closed, a.n[1]);
        break;
    }
    default:
        // curv, flood, hline, move, qcurv, qcurve and vline act only inside a
        // shape block.
        break;
    }
}

void Walker::run_shape_command(int command, bool rel, const std::vector<Fetched>& args) {
    // Reports false and leaves x and y alone when the index is past the end or the value is not a
    // pair, so callers must test the result before using them.
    auto pair_at = [&](size_t i, double& x, double& y) {
        if (i >= args.size() || !is_type(&args[i].value, T_PAIR)) return false;
        x = val_pair_x(&args[i].value);
        y = val_pair_y(&args[i].value);
        return true;
    };
    double x, y, x1, y1, x2, y2;
    switch (command) {
    case CMD_MOVE: {
        bool first = true;
        for (size_t i = 0; i < args.size(); ++i) {
            if (!pair_at(i, x, y)) continue;
            // Only the first point moves the pen; further points of the same move draw lines, as
            // in SVG paths.
            if (first) dc.shape_move(rel, x, y);
            else dc.shape_line(rel, x, y);
            first = false;
        }
        break;
    }
    case CMD_LINE:
        for (size_t i = 0; i < args.size(); ++i)
            if (pair_at(i, x, y)) dc.shape_line(rel, x, y);
        break;
    case CMD_HLINE:
    case CMD_VLINE:
        for (const Fetched& f : args) {
            if (!is_number(&f.value)) continue;
            if (command == CMD_HLINE) dc.shape_hline(rel, number_of(&f.value));
            else dc.shape_vline(rel, number_of(&f.value));
        }
        break;
    case CMD_CURVE:
        // Takes points in threes: two control points, then the end point. Left-over points at the
        // end are ignored, and a group with a value that is not a pair is skipped whole.
        for (size_t i = 0; i + 2 < args.size(); i += 3)
            if (pair_at(i, x1, y1) && pair_at(i + 1, x2, y2) && pair_at(i + 2, x, y))
                dc.shape_curve(rel, x1, y1, x2, y2, x, y);
        break;
    case CMD_CURV:
    case CMD_QCURVE:
        for (size_t i = 0; i + 1 < args.size(); i += 2) {
            // Both commands take a control point and an end point, so a step is always two
            // arguments, even when the pair test fails.
            if (!pair_at(i, x1, y1) || !pair_at(i + 1, x, y)) continue;
            if (command == CMD_CURV) dc.shape_curv(rel, x1, y1, x, y);
            else dc.shape_qcurve(rel, x1, y1, x, y);
        }
        break;
    case CMD_QCURV:
        for (size_t i = 0; i < args.size(); ++i)
            if (pair_at(i, x, y)) dc.shape_qcurv(rel, x, y);
        break;
    case CMD_ARC: {
        double ex = 10, ey = 10;
        bool have_point = false;
        double numbers[3];
        int n = 0;
        bool logic[2] = {false, false};
        int l = 0;
        for (const Fetched& f : args) {
            const Value* v = &f.value;
            // Takes the values by datatype in any order: the first pair is the end point, up to
            // three numbers are the radii and the angle, and up to two logic values are the flags.
            // Extra values are ignored.
            if (is_type(v, T_PAIR) && !have_point) ex = val_pair_x(v), ey = val_pair_y(v), have_point = true;
            else if (is_number(v) && n < 3) numbers[n++] = number_of(v);
            else if (is_type(v, T_LOGIC) && l < 2) logic[l++] = val_logic(v);
        }
        // Without a radius, the mean of the end point's absolute coordinates is used: 30x-10 gives
        // 20.
        double rx = n ? numbers[0] : (std::fabs(ex) + std::fabs(ey)) * 0.5;
        double ry = n >= 2 ? numbers[1] : rx;
        double angle = n >= 3 ? numbers[2] : 0;
        // The first logic value is inverted: leaving it out or writing false gives sweep = true.
        bool sweep = !(l >= 1 && logic[0]);
        bool large = l >= 2 && logic[1];
        if (rx < 0 && l == 0) rx = -rx, sweep = false;
        dc.shape_arc(rel, rx, ry, angle, large, sweep, ex, ey);
        break;
    }
    default:
        break;
    }
}

}  // namespace

void run_draw_block(const Value* image, int64_t key_colour, const Value* first) {
    resolve_tables();
    if (!is_type(image, T_IMAGE)) raise_error_1(ERR_INVALID_ARG, image);
    ImageHeader* h = image_header(image);
    draw::DrawTarget target;
    target.width = h->width;
    target.height = h->height;
    // The 64-bit type keeps -1 apart from the 32-bit key 0xFFFFFFFF. Other keys are inverted and
    // split with red in the low byte, so 0x0000FF gives red 0, green 255 and blue 255, and key 0
    // gives white like -1.
    if (key_colour == -1) {
        target.background = agg::rgba8(255, 255, 255, 0);
    } else {
        uint32_t bg = ~(uint32_t)key_colour;
        target.background = agg::rgba8(bg & 255, (bg >> 8) & 255, (bg >> 16) & 255, 0);
    }
    // A size that does not match the pixel series would be drawn out of bounds.
    if (target.width < 0 || target.height < 0 ||
        (uint64_t)target.width * (uint64_t)target.height > image_pixel_count(image))
        raise_error_1(ERR_INVALID_ARG, image);
    DrawContext dc(target, image_pixels(image));
    Walker walker{dc, target};
    CatchFrame frame;
    try {
        walker.run_block(first);
    } catch (const RaisedError&) {
        frame.restore();
        throw;
    }
    // An empty target skips only the drawing; its block has still been walked, so mistakes in it
    // raise errors as usual.
    if (target.width > 0 && target.height > 0) dc.render();
}

ZV_NATIVE(draw) {
    (void)position;
    Value* image = arg(args, 0);
    Value target = *image;
    GcProtectScope protect;
    // A pair asks for a new, cleared image of that size, protected from the garbage collector
    // while the block runs. Anything else goes on as the target itself, and run_draw_block refuses
    // it unless it is an image.
    if (is_type(image, T_PAIR)) {
        int32_t w = val_pair_x(image), h = val_pair_y(image);
        if (w < 0 || h < 0) raise_error_1(ERR_INVALID_ARG, image);
        target = *make_image(w, h);
        clear_image(&target);
        push_gc_protect(&target);
    }
    const Value* block = arg(args, 1);
    // The walk starts at the block's current index. Passing key 0 makes the background white with
    // alpha 0.
    run_draw_block(&target, 0, val_block_head(block) + val_index(block));
    *RESULT_VALUE = target;
    return RESULT_VALUE;
}
