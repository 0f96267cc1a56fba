// Text for the vector renderer: one process-wide FreeType engine with its
// glyph cache (made on first use, kept for the run), raster text drawn as
// glyph coverage and vectorial text recorded as glyph outlines.
#pragma once

#include "graphics/agg_inverted.h"

#include <agg_path_storage.h>
#include <agg_renderer_base.h>

#include <string>
#include <vector>

namespace draw {

struct TextStyle {
    std::string font_name;
    double size;
    bool bold, italic, underline;
};

// Draws raster text with its first line's top at (x, y) in the colour;
// false when the font or a glyph cannot be made.
bool render_raster_text(agg::renderer_base<PixfmtBgraInv>& ren, const std::string& text, double x, double y,
                        const TextStyle& style, agg::rgba8 colour, bool anti_aliased);

// Calls add_glyph once per glyph outline, after appending it to `path` as a
// new path; `points` (at least three points: x0, y0, x1, y1...) bend the
// text along a smoothed curve. False when the font cannot be made.
bool record_text_outlines(agg::path_storage& path, const std::string& text, double x, double y,
                          const TextStyle& style, const std::vector<double>& points, bool closed,
                          double base_length, void (*begin_glyph)(void*), void* context);

}  // namespace draw
