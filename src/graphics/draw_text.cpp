// The text engine of the vector renderer (see draw_text.h).
#include "graphics/draw_text.h"

#include "host/font_files.h"

#include <agg_conv_bspline.h>
#include <agg_conv_curve.h>
#include <agg_conv_segmentator.h>
#include <agg_conv_transform.h>
#include <agg_font_cache_manager.h>
#include <agg_font_freetype.h>
#include <agg_renderer_scanline.h>
#include <agg_trans_single_path.h>

#include <memory>

namespace draw {

namespace {

// Turns strings into raster glyph coverage or vector outlines with one shared font engine and
// glyph cache. Both entry points first call select_font, which sets that engine to the wanted
// style and rendering mode, then walk the text byte by byte, moving a pen by kerning and advance.
// The cache's adaptors are aimed at one glyph at a time, so each glyph must be drawn or copied
// before the next is set up.
constexpr double MAX_TEXT_HEIGHT = 4096;

typedef agg::font_engine_freetype_int32 FontEngine;
typedef agg::font_cache_manager<FontEngine> FontCache;

// The cache is built on the engine, so the engine must stay declared first.
struct TextEngine {
    FontEngine engine{32};
    FontCache cache{engine, 32};
    TextEngine() { engine.flip_y(true); }
};

TextEngine& text_engine() {
    static TextEngine engine;
    return engine;
}

// Loads the font for the style in the rendering mode and warms the cache
// with the printable ASCII glyphs.
bool select_font(const TextStyle& style, bool bold, agg::glyph_rendering mode) {
    TextEngine& t = text_engine();
    std::string file = find_font_file(style.font_name, bold, style.italic);
    if (file.empty()) return false;
    if (!t.engine.load_font(file.c_str(), 0, mode)) return false;
    t.engine.hinting(true);
    // Glyphs taller than this would be bitmaps of gigabytes: no font for them.
    if (!(style.size >= 1 && style.size <= MAX_TEXT_HEIGHT)) return false;
    int height = (int)style.size;
    if ( !t.engine.height(height) || !t.engine.width(0)) return false;
    for (unsigned c = 32; c <= 127; ++c) t.cache.glyph(c);
    // Forgets the last warmed glyph, or the first character of the text would be kerned against
    // it.
    t.cache.reset_last_glyph();
    return true;
}

}  // namespace

bool render_raster_text(agg::renderer_base<PixfmtBgraInv>& ren, const std::string& text, double x, double y,
                        const TextStyle& style, agg::rgba8 colour, bool anti_aliased) {
    if (!select_font(style, style.bold,
                     anti_aliased ? agg::glyph_ren_native_gray8 : agg::glyph_ren_native_mono))
        return false;
    FontCache& cache = text_engine().cache;
    agg::renderer_scanline_aa_solid<agg::renderer_base<PixfmtBgraInv>> aa(ren);
    agg::renderer_scanline_bin_solid<agg::renderer_base<PixfmtBgraInv>> bin(ren);
    aa.color(colour);
    bin.color(colour);
    // The pen runs on the baseline, one size below the top: y = 10 with size 12 puts the first
    // line at 22 and the next at 34.
    double pen_x = x, pen_y = y + style.size;
    double first_baseline = pen_y;
    for (unsigned char c : text) {
        if (c == '\n') {
            pen_y += style.size;
            pen_x = x;
            cache.reset_last_glyph();
            continue;
        }
        const agg::glyph_cache* g = cache.glyph(c);
        // Glyphs before the failing one are already in the image and stay there.
        if (!g) return false;
        // Kerning looks at the last two glyphs fetched, so it follows glyph(); it moves the pen,
        // so it precedes the adaptors' placement.
        cache.add_kerning(&pen_x, &pen_y);
        cache.init_embedded_adaptors(g, pen_x, pen_y);
        // A blank glyph (a space) has empty bounds, which AGG's adaptors would
        // offset past the integer range.
        if (g->bounds.is_valid()) {
            if (g->data_type == agg::glyph_data_gray8)
                agg::render_scanlines(cache.gray8_adaptor(), cache.gray8_scanline(), aa);
            else if (g->data_type == agg::glyph_data_mono)
                agg::render_scanlines(cache.mono_adaptor(), cache.mono_scanline(), bin);
        }
        pen_x += g->advance_x;
        pen_y += g->advance_y;
    }
    if (style.underline)
        ren.blend_bar((int)x, (int)(first_baseline + 1), (int)pen_x, (int)(pen_y + 2), colour, agg::cover_full);
    return true;
}

bool record_text_outlines(agg::path_storage& path, const std::string& text, double x, double y,
                          const TextStyle& style, const std::vector<double>& points, bool closed,
                          double base_length, void (*begin_glyph)(void*), void* context) {
    if (!select_font(style, false, agg::glyph_ren_outline)) return false;
    FontCache& cache = text_engine().cache;
    // Six coordinates make three points; with fewer the text stays straight at (x, y).
    bool along_path = points.size() >= 6;
    agg::trans_single_path bend;
    if (along_path) {
        agg::path_storage guide;
        guide.move_to(points[0], points[1]);
        for (size_t i = 2; i + 1 < points.size(); i += 2) guide.line_to(points[i], points[i + 1]);
        if (closed) guide.close_polygon();
        agg::conv_bspline<agg::path_storage> smooth(guide);
        smooth.interpolation_step(0.01);
        bend.add_path(smooth);
        // Spreads x from 0 to the base length over the whole curve: with 200 on a curve 100 long,
        // x = 50 lands 25 along it.
        if (base_length != 0) bend.base_length(base_length);
        // On a curve, x is the distance along it and y the offset from it; minus one size cancels
        // the size added below, so the first baseline lies on the curve.
        x = 0;
        y = -style.size;
    }
    double pen_x = x, pen_y = y + style.size;
    agg::conv_curve<FontCache::path_adaptor_type> curves(cache.path_adaptor());
    curves.approximation_scale(2.0);
    // Cuts straight edges into short pieces, since only vertices are bent and a long edge would
    // stay straight.
    agg::conv_segmentator<agg::conv_curve<FontCache::path_adaptor_type>> segments(curves);
    segments.approximation_scale(3.0);
    agg::conv_transform<decltype(segments), agg::trans_single_path> bent(segments, bend);
    for (unsigned char c : text) {
        if (c == '\n') {
            pen_y += style.size;
            pen_x = x;
            cache.reset_last_glyph();
            continue;
        }
        const agg::glyph_cache* g = cache.glyph(c);
        // Unlike raster text, a missing glyph is skipped without moving the pen.
        if (!g) continue;
        cache.add_kerning(&pen_x, &pen_y);
        cache.init_embedded_adaptors(g, pen_x, pen_y);
        // Runs before the outline is appended, and for blank glyphs too.
        begin_glyph(context);
        if (along_path) path.concat_path(bent);
        else path.concat_path(curves);
        pen_x += g->advance_x;
        pen_y += g->advance_y;
    }
    return true;
}

}  // namespace draw
