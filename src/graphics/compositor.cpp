// Rendering faces. Only damaged areas are drawn; a face's visible region
// leaves out what opaque faces drawn later cover. Feel and pane functions
// may run any code, so face fields are read afresh at each step and every
// region is owned by a holder that frees it when an error unwinds.
#include "graphics/compositor.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/symbols.h"
#include "core/types/image.h"
#include "graphics/face.h"
#include "graphics/pixel_ops.h"
#include "graphics/window_table.h"

#include <algorithm>
#include <cmath>

namespace {

// Owns one region for the length of a scope. Copying is deleted because two holders would free the
// same region twice.
struct RegionHolder {
    Region* region;
    RegionHolder() : region(region_new()) {}
    ~RegionHolder() { region_free(region); }
    RegionHolder(const RegionHolder&) = delete;
    RegionHolder& operator=(const RegionHolder&) = delete;
};

bool has_parent_face(const Value* face) { return val_type(face_field(face, FF_PARENT_FACE)) == T_OBJECT; }
const Value* parent_face(const Value* face) { return face_field(face, FF_PARENT_FACE); }

// The edge's size, 0x0 when the edge is no object or its size no pair.
void edge_size(const Value* face, int32_t* ex, int32_t* ey) {
    *ex = *ey = 0;
    const Value* size = object_field(face_field(face, FF_EDGE), "size");
    if (size && val_type(size) == T_PAIR) {
        *ex = clamp_coord(val_pair_x(size), FACE_EDGE_LIMIT);
        *ey = clamp_coord(val_pair_y(size), FACE_EDGE_LIMIT);
    }
}

// Rectangles that do not meet give a size of 0, never a negative one: x 0 to 10 against x 15 to 20
// gives x1 = 15, x2 = 10 and width 0.
FaceRect intersect(const FaceRect& a, const FaceRect& b) {
    int32_t x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
    int32_t x2 = std::min(a.x + a.width, b.x + b.width), y2 = std::min(a.y + a.height, b.y + b.height);
    return {x1, y1, std::max(x2 - x1, 0), std::max(y2 - y1, 0)};
}

// The face's outer rectangle, edge included, in window coordinates.
FaceRect face_rect(const WindowRecord* record, const Value* face) {
    FaceRect at = get_face_window_offset(face), size = get_face_draw_size(record, face);
    return {at.x, at.y, size.width, size.height};
}

// The area inside the edge, where content and pane faces go. It is kept at least 1 wide and high:
// width 10 with an edge of 6 gives max(-2, 1) = 1.
FaceRect inner_area(const FaceRect& r, const Value* face) {
    int32_t ex, ey;
    edge_size(face, &ex, &ey);
    return {r.x + ex, r.y + ey, std::max(r.width - 2 * ex, 1), std::max(r.height - 2 * ey, 1)};
}

bool region_empty(const Region* r) { return r->first == nullptr; }

// Compares the frames, so two separate values that refer to the same object count as equal.
bool same_object(const Value* a, const Value* b) {
    return val_type(a) == T_OBJECT && val_type(b) == T_OBJECT && val_object_frame(a) == val_object_frame(b);
}

// A pane's faces as the compositor sees them (a pane function is not consulted).
template <typename Fn>
void for_each_pane_face(const Value* face, Fn fn) {
    // Works on copies of the pane and of each face. Block items that are no faces are passed over.
    Value pane = *face_field(face, FF_PANE);
    if (const Value* f = get_face_object(&pane)) { Value copy = *f; fn(&copy); return; }
    if (val_type(&pane) != T_BLOCK) return;
    for (uint32_t i = 0; i < val_length(&pane); ++i) {
        Value child = val_block_at(&pane)[i];
        if (const Value* f = get_face_object(&child)) { Value copy = *f; fn(&copy); }
    }
}

// Takes out of `r` what the face hides, or, if it lets things through, what its pane faces hide. x
// and y are the origin of the area the face's offset counts from, and nothing outside `clip` is
// removed.
void subtract_covered_area(const WindowRecord* record, Region* r, const Value* face, int32_t x, int32_t y,
                           const FaceRect& clip, bool whole) {
    check_stack_depth();
    if (!face_shown(face)) return;
    const Value* offset = face_field(face, FF_OFFSET);
    FaceRect size = get_face_draw_size(record, face);
    FaceRect rect{clamp_coord((int64_t)x + pair_x(offset)), clamp_coord((int64_t)y + pair_y(offset)), size.width, size.height};
    if (rect.width <= 0 || rect.height <= 0 || !region_overlaps_rect(r, rect.x, rect.y, rect.width, rect.height)) return;
    FaceRect t = intersect(clip, rect);
    // With `whole` set the face counts as a solid box even where it is transparent. Otherwise a
    // face that is not opaque removes nothing itself, and the recursion below looks for opaque
    // faces inside it, with the clip narrowed to this face. With a clip of 0x0 to 100x100, a 20x20
    // face at 90x90 narrows it to the last 10x10.
    if (whole || face_is_opaque(face)) {
        if (t.width > 0 && t.height > 0) region_subtract_rect(r, t.x, t.y, t.width, t.height);
        return;
    }
    FaceRect inner = inner_area(rect, face);
    for_each_pane_face(face, [&](const Value* child) {
        subtract_covered_area(record, r, child, inner.x, inner.y, t, false);
    });
}

// ---- content: colour, image and saved-area (effect words are not drawn yet) ----

void draw_content(WindowRecord* record, const Value* colour, const Value* image, const Value* saved_area,
                  const Region* visible, const FaceRect& rect) {
    Value* backing = window_cells(record) + WR_IMAGE;
    int32_t fc = color_to_rgb_int(colour);
    bool has_saved = val_type(saved_area) == T_IMAGE;
    set_window_clip(record, visible, rect.x, rect.y, rect.width, rect.height);
    auto background = [&]() {
        if (has_saved) blit_image_region(record, backing, rect.x, rect.y, rect.width, rect.height, saved_area, 0, 0, true);
        else if (fc != -1) fill_image_region(record, backing, rect.x, rect.y, rect.width, rect.height, (uint32_t)fc, true);
    };
    // Without an image the colour wins over the saved area. With one, background() takes the saved
    // area first and the colour only when there is no saved area.
    if (val_type(image) != T_IMAGE) {
        if (fc != -1) fill_image_region(record, backing, rect.x, rect.y, rect.width, rect.height, (uint32_t)fc, true);
        else if (has_saved) background();
        return;
    }
    const ImageHeader* h = image_header(image);
    // Image sizes are scaled to window pixels and rounded half up: 33 pixels at scale 1.5 give
    // 49.5, so 50.
    int32_t f = (int32_t)std::trunc(h->width * record->x_scale + 0.5);
    int32_t u = (int32_t)std::trunc(h->height * record->y_scale + 0.5);
    bool alpha = image_has_alpha(image, false);
    // The background is left out only when an image without alpha covers the whole rectangle;
    // otherwise it would show past the image's right or bottom side or through its transparent
    // pixels.
    if (!(f >= rect.width && u >= rect.height && !alpha)) background();
    // The image starts at the top left corner and is cut at the rectangle's sides, not stretched
    // to fill it.
    int32_t w = std::min(f, rect.width), hh = std::min(u, rect.height);
    if (alpha) blit_image_keyed(record, backing, rect.x, rect.y, w, hh, image, 0, 0, 0, KEY_TRANSPARENCY, true);
    else blit_image_region(record, backing, rect.x, rect.y, w, hh, image, 0, 0, true);
}

// ---- edges ----

uint32_t h_round(double v) { return (uint32_t)std::trunc(v + 0.5); }

// What the edge styles share: the face's outer rectangle in window coordinates, with ex and ey the
// thickness of the vertical and horizontal sides. fill takes window coordinates too, not ones
// relative to the edge.
struct EdgeDraw {
    WindowRecord* record;
    Value* backing;
    int32_t x, y, width, height, ex, ey;
    void fill(int32_t fx, int32_t fy, int32_t fw, int32_t fh, uint32_t colour) const {
        fill_image_region(record, backing, fx, fy, fw, fh, colour, true);
    }
};

// Fills the four sides first, then mends two corners. The order matters: the left side paints the
// bottom left corner light and the right side paints the top right one dark, and the loop then
// steps the other shade over half of each to make a diagonal.
void draw_bevel(const EdgeDraw& e, uint32_t colour, bool inverted) {
    uint32_t light, dark;
    compute_bevel_colors(colour, &light, &dark);
    if (inverted) std::swap(light, dark);
    e.fill(e.x, e.y, e.width, e.ey, light);
    e.fill(e.x, e.y + e.height - e.ey, e.width, e.ey, dark);
    e.fill(e.x, e.y, e.ex, e.height, light);
    e.fill(e.x + e.width - e.ex, e.y, e.ex, e.height, dark);
    if (e.ex == 0 || e.ey == 0) return;
    double xs = e.record->x_scale, ys = e.record->y_scale;
    // The steps are counted in unscaled pixels, each one scaled pixel high. An edge of 6 at scale
    // 2 gives 3 steps, each 2 window pixels high.
    int32_t n = (int32_t)h_round(e.ex / xs), strip_h = (int32_t)h_round(ys);
    for (int32_t i = 0; i < n; ++i) {
        int32_t xi = (int32_t)h_round(xs * i), xi1 = (int32_t)h_round(xs * (i + 1));
        // At scale 1 with a 3x3 edge, the dark strips in the bottom left corner are 3, 2 and 1
        // wide going up, and the light ones in the top right corner are 2, 1 and 0 wide going
        // down.
        e.fill(e.x + xi, e.y + e.height - (int32_t)h_round(ys * (i + 1)), e.ex - xi, strip_h, dark);
        e.fill(e.x + e.width - e.ex, e.y + (int32_t)h_round(ys * i), e.ex - xi1, strip_h, light);
    }
}

// Paints all four sides in one colour, then lays darker columns over the left and right sides.
// They grow longer towards the inside, so each dark area is a trapezoid with its long side against
// the content.
void draw_bezel(const EdgeDraw& e, uint32_t colour, bool inverted) {
    uint32_t base = colour, dark = compute_bezel_dark(colour);
    if (inverted) std::swap(base, dark);
    e.fill(e.x, e.y, e.width, e.ey, base);
    e.fill(e.x, e.y + e.height - e.ey, e.width, e.ey, base);
    e.fill(e.x, e.y, e.ex, e.height, base);
    e.fill(e.x + e.width - e.ex, e.y, e.ex, e.height, base);
    // Without vertical sides there are no columns to draw, and the division by 2 * ex below would
    // be by zero.
    if (e.ex == 0) return;
    double xs = e.record->x_scale;
    int32_t n = (int32_t)h_round(e.ex / xs), strip_w = (int32_t)h_round(xs);
    for (int32_t i = 0; i < n; ++i) {
        int32_t j = n - i - 1;
        // At scale 1, with height 40 and an edge of 4x4, the outermost column (j = 3) gets t = 3 *
        // 32 / 8 = 12, so it starts 16 down and is 8 high. The innermost (j = 0) starts 4 down and
        // is 32 high. The product is taken in 64 bits because it can outgrow 32.
        int32_t t = (int32_t)((int64_t)h_round(xs * j) * (e.height - 2 * e.ey) / (2 * e.ex));
        int32_t top = e.y + e.ey + t, high = e.height - 2 * (e.ey + t);
        e.fill(e.x + (int32_t)h_round(xs * i), top, strip_w, high, dark);
        e.fill(e.x + e.width - (int32_t)h_round(xs * (i + 1)), top, strip_w, high, dark);
    }
}

// Draws a thin frame where the edge meets the content, and eight solid blocks: the corners and the
// middles of the sides. The rest of the edge is left unpainted, which is why face_is_opaque
// refuses faces with this effect.
void draw_nubs(const EdgeDraw& e, uint32_t colour) {
    if (e.ex == 0 || e.ey == 0) return;
    int32_t tx = std::max(e.ex / 8, 1), ty = std::max(e.ey / 8, 1);
    e.fill(e.x, e.y + e.ey - ty, e.width, ty, colour);
    e.fill(e.x, e.y + e.height - e.ey, e.width, ty, colour);
    e.fill(e.x + e.ex - tx, e.y, tx, e.height, colour);
    e.fill(e.x + e.width - e.ex, e.y, tx, e.height, colour);
    int32_t right = e.x + e.width - e.ex, bottom = e.y + e.height - e.ey;
    e.fill(e.x, e.y, e.ex, e.ey, colour);
    e.fill(right, e.y, e.ex, e.ey, colour);
    e.fill(e.x, bottom, e.ex, e.ey, colour);
    e.fill(right, bottom, e.ex, e.ey, colour);
    // The middle blocks grow by 1 where needed to have the same parity as the side, so they centre
    // exactly. With ex = 5 and width 100, mx becomes 6 and leaves 47 pixels on both sides.
    int32_t mx = e.ex + ((e.ex ^ e.width) & 1), my = e.ey + ((e.ey ^ e.height) & 1);
    int32_t cx = e.x + (e.width - mx) / 2, cy = e.y + (e.height - my) / 2;
    e.fill(cx, e.y, mx, e.ey, colour);
    e.fill(cx, bottom, mx, e.ey, colour);
    e.fill(e.x, cy, e.ex, my, colour);
    e.fill(right, cy, e.ex, my, colour);
}

// Compares canonical symbols, so any spelling that shares the name's canonical symbol matches. A
// null field or a value that is no word gives false.
bool effect_word_is(const Value* effect, const char* name) {
    return effect && val_type(effect) == T_WORD && val_word_canon(effect) == symbol_canon(intern_word(name));
}

// Styled edges are filled strip by strip in `colour`; any other edge is painted like content, from
// its own colour and image.
void draw_edge(WindowRecord* record, const Value* face, const Region* visible, int32_t x, int32_t y, int32_t width,
               int32_t height, int32_t ex, int32_t ey, int32_t colour) {
    Value edge = *face_field(face, FF_EDGE);
    Value effect = *object_field(&edge, "effect");
    EdgeDraw e{record, window_cells(record) + WR_IMAGE, x, y, width, height, ex, ey};
    uint32_t c = colour < 0 ? 0 : (uint32_t)colour;
    bool styled = effect_word_is(&effect, "bevel") || effect_word_is(&effect, "ibevel") ||
                  effect_word_is(&effect, "bezel") || effect_word_is(&effect, "ibezel") ||
                  effect_word_is(&effect, "nubs");
    if (styled) {
        set_window_clip(record, visible, x, y, width, height);
        if (colour < 0) return;  // an edge whose colour is none shows what lies behind
        if (effect_word_is(&effect, "bevel")) draw_bevel(e, c, false);
        else if (effect_word_is(&effect, "ibevel")) draw_bevel(e, c, true);
        else if (effect_word_is(&effect, "bezel")) draw_bezel(e, c, false);
        else if (effect_word_is(&effect, "ibezel")) draw_bezel(e, c, true);
        else draw_nubs(e, c);
        return;
    }
    // draw_content is given the whole outer rectangle, so the inside is cut out of the region
    // first. Without that the edge's fill or image would also cover the face's content.
    RegionHolder band;
    region_copy(band.region, visible);
    region_subtract_rect(band.region, x + ex, y + ey, width - 2 * ex, height - 2 * ey);
    Value colour_value = *object_field(&edge, "color"), image = *object_field(&edge, "image"), none;
    set_none(&none);
    draw_content(record, &colour_value, &image, &none, band.region, FaceRect{x, y, width, height});
}

}  // namespace

// Climbs from the face to the root, adding each face's offset and the edge of the parent it lies
// in. A face at 10x10 in a parent at 20x30 with a 2x2 edge, itself in an edgeless root, comes out
// at 32x42. The root's own offset is not counted.
FaceRect get_face_window_offset(const Value* face) {
    FaceRect r;
    Value f = *face;
    // The guard ends the climb if parent links form a loop.
    for (int guard = 0; has_parent_face(&f) && guard < 100000; ++guard) {
        const Value* offset = face_field(&f, FF_OFFSET);
        if (val_type(offset) == T_PAIR) { r.x = clamp_coord((int64_t)r.x + pair_x(offset)); r.y = clamp_coord((int64_t)r.y + pair_y(offset)); }
        Value parent = *parent_face(&f);
        if (!get_face_object(&parent)) break;
        int32_t ex, ey;
        edge_size(&parent, &ex, &ey);
        r.x = clamp_coord((int64_t)r.x + ex);
        r.y = clamp_coord((int64_t)r.y + ey);
        f = parent;
    }
    return r;
}

FaceRect get_face_draw_size(const WindowRecord* record, const Value* face) {
    FaceRect r;
    const Value* size = face_field(face, FF_SIZE);
    // A root face takes the window's logical size whatever its size field says, and so does a face
    // whose size is no pair. Without a record only the size field counts.
    if (record && (!has_parent_face(face) || val_type(size) != T_PAIR)) {
        const Value* logical = window_cells(record) + WR_LOGICAL_SIZE;
        r.width = pair_x(logical);
        r.height = pair_y(logical);
    } else if (val_type(size) == T_PAIR) {
        r.width = pair_x(size);
        r.height = pair_y(size);
    }
    return r;
}

bool face_is_opaque(const Value* face) {
    const Value* edge = face_field(face, FF_EDGE);
    if (val_type(edge) == T_OBJECT) {
        const Value* colour = object_field(edge, "color");
        // An edge with colour none shows what lies behind it, and nubs leave gaps, so neither may
        // hide the faces below.
        if ((colour && is_none(colour)) || effect_word_is(object_field(edge, "effect"), "nubs")) return false;
    }
    // An image alone does not make a face opaque: it may be smaller than the face or have
    // transparent pixels.
    if (is_none(face_field(face, FF_COLOR)) && val_type(face_field(face, FF_SAVED_AREA)) != T_IMAGE) return false;
    return true;
}

// Starts from the face's rectangle, takes out its opaque pane faces unless `keep_children` is set,
// then climbs the parents, clipping to each one's inner area and taking out siblings drawn later.
// `whole_siblings` makes those siblings count as solid boxes. The caller owns the result and must
// free it.
Region* compute_face_region(const WindowRecord* record, const Value* face, bool keep_children, bool whole_siblings) {
    Region* r = region_new();
    try {
        FaceRect rect = face_rect(record, face);
        region_add_rect(r, rect.x, rect.y, rect.width, rect.height);
        FaceRect clip = inner_area(rect, face);
        if (!keep_children)
            for_each_pane_face(face, [&](const Value* child) {
                subtract_covered_area(record, r, child, clip.x, clip.y, clip, false);
            });
        Value current = *face;
        for (int guard = 0; !region_empty(r) && has_parent_face(&current) && guard < 100000; ++guard) {
            Value ancestor = *parent_face(&current);
            if (!get_face_object(&ancestor)) break;
            // Nothing inside a hidden face is visible, however the inner faces are marked.
            if (!face_shown(&ancestor)) { region_clear(r); break; }
            FaceRect inner = inner_area(face_rect(record, &ancestor), &ancestor);
            region_intersect_rect(r, inner.x, inner.y, inner.width, inner.height);
            clip = intersect(clip, inner);
            Value pane = *face_field(&ancestor, FF_PANE);
            if (val_type(&pane) == T_BLOCK) {
                // Pane faces are drawn in block order, so only those after the current one can
                // cover it. At the higher levels `current` is the ancestor just left, so that
                // ancestor's later siblings are handled in the same way.
                bool after = false;
                for (uint32_t i = 0; i < val_length(&pane); ++i) {
                    Value child = val_block_at(&pane)[i];
                    const Value* f = get_face_object(&child);
                    if (!f) continue;
                    if (after) { Value copy = *f; subtract_covered_area(record, r, &copy, inner.x, inner.y, clip, whole_siblings); }
                    else if (same_object(f, &current)) after = true;
                }
            }
            current = ancestor;
        }
    } catch (...) {
        // The region is still a bare pointer here because it is meant for the caller, so it has to
        // be freed by hand before the error goes on.
        region_free(r);
        throw;
    }
    return r;
}

// Adds to the window's damage both where the face is now and where it was last rendered, so a
// moved or shrunk face also uncovers what it leaves behind. Pane faces are kept in, as they have
// to be drawn again with it. A hidden face adds nothing.
void damage_face_area(WindowRecord* record, const Value* face) {
    if (!face_shown(face)) return;
    Value f = *face;
    RegionHolder now;
    region_free(now.region);
    now.region = compute_face_region(record, &f, true, false);
    region_union(record->damage, now.region);
    Value old_offset = *face_field(&f, FF_OLD_OFFSET), old_size = *face_field(&f, FF_OLD_SIZE);
    // Without an earlier offset and size there is no former place to repaint.
    if (val_type(&old_offset) != T_PAIR || val_type(&old_size) != T_PAIR) return;
    Value offset = *face_field(&f, FF_OFFSET), size = *face_field(&f, FF_SIZE);
    *face_field(&f, FF_OFFSET) = old_offset;
    *face_field(&f, FF_SIZE) = old_size;
    // compute_face_region reads the position from the face itself, so the old offset and size
    // stand in the fields during this call.
    Region* before = compute_face_region(record, &f, true, false);
    *face_field(&f, FF_OFFSET) = offset;
    *face_field(&f, FF_SIZE) = size;
    region_union(record->damage, before);
    region_free(before);
}

// Runs the redraw entry of the face's feel: a function gets the face, the action word and the
// position as a pair, while a block is simply evaluated. Returns whether there was anything to
// run.
bool call_face_redraw(const Value* face, const char* action, int32_t x, int32_t y) {
    Value feel = *face_field(face, FF_FEEL);
    const Value* redraw = object_field(&feel, "redraw");
    if (!redraw) return false;
    Value fn = *redraw, f = *face, word, at;
    GcProtectScope scope;
    push_gc_protect(&fn);
    push_gc_protect(&f);
    if (is_function_type(val_type(&fn))) {
        init_word_cell(&word, intern_word(action));
        set_pair(&at, x, y);
        call_function_args(&fn, 3, &f, &word, &at);
        return true;
    }
    if (val_type(&fn) == T_BLOCK) {
        do_block(val_block_at(&fn));
        return true;
    }
    return false;
}

// Draws one face, then its pane faces over it, into the window's backing image. x and y are the
// origin of the parent's inner area; a root face adds no offset to them.
void render_face(WindowRecord* record, const Value* face_value, int32_t x, int32_t y) {
    check_stack_depth();
    const Value* found = get_face_object(face_value);
    if (!found) return;
    Value face = *found;
    GcProtectScope scope;
    push_gc_protect(&face);
    // Records offset and size for damage_face_area on each way out from here, including the early
    // returns and errors. It is declared after `face` is protected, so it is destroyed before that
    // protection's scope object.
    struct KeepOld {
        Value* face;
        ~KeepOld() {
            if (!get_face_object(face)) return;
            *face_field(face, FF_OLD_OFFSET) = *face_field(face, FF_OFFSET);
            *face_field(face, FF_OLD_SIZE) = *face_field(face, FF_SIZE);
        }
    } keep_old{&face};
    if (!face_shown(&face)) return;
    if (has_parent_face(&face)) {
        const Value* offset = face_field(&face, FF_OFFSET);
        x = clamp_coord((int64_t)x + pair_x(offset));
        y = clamp_coord((int64_t)y + pair_y(offset));
    }
    FaceRect size = get_face_draw_size(record, &face);
    int32_t width = size.width, height = size.height;
    // Returning here also skips the pane faces. They are clipped to this face's inner area, so
    // none of them can show in the damage when their parent does not touch it.
    if (width <= 0 || height <= 0 || !region_overlaps_rect(record->damage, x, y, width, height)) return;
    RegionHolder visible;
    region_free(visible.region);
    visible.region = compute_face_region(record, &face, false, false);
    region_intersect(visible.region, record->damage);
    // The feel is told only when some part of the face will be painted, and before the colours and
    // edge are read, so its changes to them show in this pass.
    if (!region_empty(visible.region)) call_face_redraw(&face, "draw", x, y);
    if (!get_face_object(&face)) return;
    int32_t ex = 0, ey = 0, edge_colour = -1;
    Value edge = *face_field(&face, FF_EDGE);
    const Value* edge_size_value = object_field(&edge, "size");
    if (edge_size_value && val_type(edge_size_value) == T_PAIR) {
        ex = clamp_coord(val_pair_x(edge_size_value), FACE_EDGE_LIMIT);
        ey = clamp_coord(val_pair_y(edge_size_value), FACE_EDGE_LIMIT);
        const Value* colour = object_field(&edge, "color");
        // An edge without a colour field is drawn in 0, while one whose colour is none gives a
        // negative value, which draw_edge takes as transparent.
        edge_colour = colour ? color_to_rgb_int(colour) : 0;
    }
    if (!region_empty(visible.region)) {
        const Value* logical = window_cells(record) + WR_LOGICAL_SIZE;
        region_intersect_rect(visible.region, 0, 0, val_pair_x(logical), val_pair_y(logical));
        // The edge is drawn only when it leaves some inside: with ex = 5 and width 10, 2 * 5 < 10
        // is false and it is left out. The content area below is still moved and shrunk by it.
        if ((ex != 0 || ey != 0) && 2 * ey < height && 2 * ex < width)
            draw_edge(record, &face, visible.region, x, y, width, height, ex, ey, edge_colour);
    }
    x += ex;
    y += ey;
    width -= 2 * ex;
    height -= 2 * ey;
    if (!region_empty(visible.region)) {
        region_intersect_rect(visible.region, x, y, width, height);
        Value colour = *face_field(&face, FF_COLOR), image = *face_field(&face, FF_IMAGE);
        Value effect = *face_field(&face, FF_EFFECT), saved = *face_field(&face, FF_SAVED_AREA);
        if ((!is_none(&colour) || !is_none(&image) || !is_none(&effect) || !is_none(&saved)) && width > 0 && height > 0)
            draw_content(record, &colour, &image, &saved, visible.region, FaceRect{x, y, width, height});
    }
    // The pane is read only now because the redraw code above may have replaced it.
    Value pane = *face_field(&face, FF_PANE);
    push_gc_protect(&pane);
    if (is_face(&pane)) {
        render_face(record, &pane, x, y);
    } else if (val_type(&pane) == T_BLOCK) {
        // Length and item are read again on each round, since rendering a child may run code that
        // changes the block.
        for (uint32_t i = 0; i < val_length(&pane); ++i) {
            Value child = val_block_at(&pane)[i];
            push_gc_protect(&child);
            render_face(record, &child, x, y);
        }
    } else if (is_function_type(val_type(&pane))) {
        // A pane function is asked for face 1, 2, 3 and so on until it returns something that is
        // no face. The limit stops one that never does.
        for (int32_t i = 1; i < 1000000; ++i) {
            Value index;
            set_integer(&index, i);
            Value child = *call_function_args(&pane, 2, &face, &index);
            if (!is_face(&child)) break;
            push_gc_protect(&child);
            render_face(record, &child, x, y);
        }
    }
}

// Renders the damaged area into the backing image, then copies just that area out. Nothing happens
// when there is no damage.
void redraw_gui_window(WindowRecord* record) {
    if (region_empty(record->damage)) return;
    Value face = window_cells(record)[WR_FACE];
    render_face(record, &face, 0, 0);
    const Value* logical = window_cells(record) + WR_LOGICAL_SIZE;
    int32_t lw = val_pair_x(logical), lh = val_pair_y(logical);
    // Rendering leaves the clip of the last thing painted, so it is set to the whole damage before
    // the copy.
    set_window_clip(record, record->damage, 0, 0, lw, lh);
    Value backing = window_cells(record)[WR_IMAGE];
    blit_image_region(record, nullptr, 0, 0, lw, lh, &backing, 0, 0, true);
    // Cleared last: if rendering raises, the damage stays and the next call tries again.
    region_clear(record->damage);
}

// A face already in a window is copied from that window's backing image, with whatever was painted
// over it and without drawing pending damage first. Any other face is rendered into a temporary
// window record. A value that is no face gives none.
Value* face_to_image(const Value* face_value) {
    const Value* found = get_face_object(face_value);
    if (!found) { set_none(RESULT_VALUE); return RESULT_VALUE; }
    Value face = *found;
    GcProtectScope scope;
    push_gc_protect(&face);
    const Value* size = face_field(&face, FF_SIZE);
    if (val_pair_x(size) < 0 || val_pair_y(size) < 0) raise_error_0(ERR_FACE_ERROR);
    if (WindowRecord* record = find_face_window(&face)) {
        FaceRect at = get_face_window_offset(&face);
        int32_t w = val_pair_x(size), h = val_pair_y(size);
        Value backing = window_cells(record)[WR_IMAGE];
        Value* image = make_window_image(record, w, h);
        clear_image(image);
        blit_image_region(record, image, 0, 0, w, h, &backing, at.x, at.y, false);
        return image;
    }
    WindowRecord* record = open_window_record(&face);
    // Both fields are overwritten below, so their values are kept to be put back on success and on
    // error alike.
    Value shown = *face_field(&face, FF_SHOWQ), flags = *face_field(&face, FF_FACE_FLAGS);
    Value result;
    set_none(&result);
    try {
        Value* cells = window_cells(record);
        set_integer(cells + WR_FLAGS, val_int(cells + WR_FLAGS) | WF_NO_TITLE);
        Value none;
        set_none(&none);
        attach_face_tree(record, &face, &none);
        // render_face returns at once for a hidden face, so the face is marked as shown for the
        // time of the rendering.
        set_logic(face_field(&face, FF_SHOWQ), true);
        set_integer(face_field(&face, FF_FACE_FLAGS), 0);
        const Value* logical = window_cells(record) + WR_LOGICAL_SIZE;
        // render_face paints only damaged areas, so the whole window area is marked to get the
        // complete face.
        region_add_rect(record->damage, 0, 0, val_pair_x(logical), val_pair_y(logical));
        render_face(record, &face, 0, 0);
        // The image is taken before the record that refers to it is released.
        result = window_cells(record)[WR_IMAGE];
    } catch (...) {
        *face_field(&face, FF_SHOWQ) = shown;
        *face_field(&face, FF_FACE_FLAGS) = flags;
        free_window_slot(record);
        throw;
    }
    *face_field(&face, FF_SHOWQ) = shown;
    *face_field(&face, FF_FACE_FLAGS) = flags;
    free_window_slot(record);
    *RESULT_VALUE = result;
    return RESULT_VALUE;
}
