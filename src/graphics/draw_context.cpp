// The draw context: recording operations and the render pass (see draw_context.h).
#include "graphics/draw_context.h"

#include "graphics/draw_text.h"

#include <agg_bezier_arc.h>
#include <agg_conv_bspline.h>
#include <agg_conv_curve.h>
#include <agg_conv_dash.h>
#include <agg_conv_stroke.h>
#include <agg_conv_transform.h>
#include <agg_gamma_functions.h>
#include <agg_path_length.h>
#include <agg_image_accessors.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_rasterizer_outline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_outline_image.h>
#include <agg_renderer_scanline.h>
#include <agg_rounded_rect.h>
#include <agg_scanline_bin.h>
#include <agg_scanline_u.h>
#include <agg_span_allocator.h>
#include <agg_span_gouraud_rgba.h>
#include <agg_trans_perspective.h>

#include <algorithm>
#include <cmath>

namespace draw {

namespace {

double radians(double degrees) { return degrees * agg::pi / 180.0; }

// Past this size in pixels curves are flattened more coarsely, so that an
// enormous shape costs a bounded number of vertices.
constexpr double MAX_FINE_EXTENT = 1e7;
// Stroke widths beyond this lower the approximation scale of round joins and caps in proportion: a
// width of 1e6 gets a scale of 0.1.
constexpr double MAX_FINE_WIDTH = 1e5;
// A shape reaching beyond this many pixels is not drawn: AGG's curve and
// stroke arithmetic squares coordinates and would overflow into NaN.
constexpr double MAX_EXTENT = 1e12;

// Products of very large scales can become infinite or NaN, and one such entry would spoil the
// coordinates computed from it. render() skips a shape whose matrix fails this test.
bool is_finite(const agg::trans_affine& m) {
    return std::isfinite(m.sx) && std::isfinite(m.shy) && std::isfinite(m.shx) && std::isfinite(m.sy) &&
           std::isfinite(m.tx) && std::isfinite(m.ty);
}

}  // namespace

DrawContext::DrawContext(const DrawTarget& target, uint32_t* pixels) : target_(target), pixels_(pixels) {
    // The starting pen colour is the target's background colour with alpha 255. Whether outlines
    // are drawn is decided by pen_enabled, not by this colour.
    state_.pen = agg::rgba8(target.background.r, target.background.g, target.background.b, 255);
}

DrawContext::~DrawContext() = default;

// ---- state ----------------------------------------------------------------------------------

void DrawContext::set_pen(agg::rgba8 colour, DrawImage image) {
    // The pen image is replaced on each call, even when alpha 0 turns outlines off. The old colour
    // stays in that case, and raster text still uses it.
    state_.pen_image = image;
    if (colour.a == 0) {
        state_.pen_enabled = false;
    } else {
        state_.pen = colour;
        state_.pen_enabled = true;
    }
}

void DrawContext::set_fill_pen(agg::rgba8 colour, DrawImage image) {
    state_.fill = colour;
    state_.fill_image = image;
    // The fill type is copied into a record as its shape type, which is what render() switches on.
    // Alpha 0 gives type 0, even when an image came with the colour.
    state_.fill_type = colour.a == 0 ? 0 : 1;
}

void DrawContext::set_fill_gradient(int kind, double ox, double oy, double begin, double end, double angle,
                                    double sx, double sy, const uint8_t* stops, int stop_count, int spread) {
    state_.gradient_begin = begin;
    state_.gradient_end = end;
    state_.fill_type = 5;
    state_.spread = spread;
    // Gradient space is scaled, then rotated, then moved. With scale 2, angle 90 and origin (10,
    // 0), the point (1, 0) goes to (2, 0), then (0, 2), then (10, 2).
    agg::trans_affine m = agg::trans_affine_scaling(sx, sy);
    m.multiply(agg::trans_affine_rotation(radians(angle)));
    m.multiply(agg::trans_affine_translation(ox, oy));
    state_.fill_matrix = m;
    GradientFunction* functions[] = {&radial_, &conic_, &diamond_, &linear_, &diagonal_, &cubic_};
    // A kind outside 0 to 5 keeps the gradient function already chosen, or takes the radial one if
    // there is none yet.
    if (kind >= 0 && kind < 6) state_.gradient = functions[kind];
    else if (!state_.gradient) state_.gradient = &radial_;
    // Each call makes a table of its own, because records already made hold a plain pointer to
    // theirs. The context owns the tables, and their addresses stay put when the list grows.
    colour_tables_.push_back(std::make_unique<ColourTable>());
    build_colour_table(stops, stop_count, *colour_tables_.back());
    state_.colours = colour_tables_.back().get();
}

void DrawContext::set_pattern_colour(agg::rgba8 colour) {
    if (colour.a == 0) {
        state_.pattern_enabled = false;
    } else {
        state_.pattern = colour;
        state_.pattern_enabled = true;
    }
}

void DrawContext::set_line_pattern(std::vector<double> dashes) {
    // As with the colour tables, a new list is made per call, so shapes already recorded keep the
    // dashes they were given.
    dash_lists_.push_back(std::make_unique<std::vector<double>>(std::move(dashes)));
    state_.dashes = dash_lists_.back().get();
}

void DrawContext::set_gamma(double g) { state_.gamma = g; }

void DrawContext::set_font(const std::string& name, double size, bool bold, bool italic, bool underline) {
    state_.font_name = name;
    state_.font_size = size;
    state_.bold = bold;
    state_.italic = italic;
    state_.underline = underline;
}

// ---- matrices -------------------------------------------------------------------------------

// Each operation puts its matrix before the current one: A then current.
static void prepend(agg::trans_affine& current, agg::trans_affine m) {
    // The newest operation acts on a point first. After translate(10, 0) and scale(2, 2), the
    // point (1, 1) is scaled to (2, 2) and then moved to (12, 2).
    m.multiply(current);
    current = m;
}

void DrawContext::translate(double dx, double dy) { prepend(current_, agg::trans_affine_translation(dx, dy)); recompute_effective(); }
void DrawContext::scale(double sx, double sy) { prepend(current_, agg::trans_affine_scaling(sx, sy)); recompute_effective(); }
void DrawContext::rotate(double degrees) {
    // Whole turns are removed first, so 725 degrees becomes 5 and a huge angle does not lose
    // precision in the conversion to radians.
    prepend(current_, agg::trans_affine_rotation(radians(std::fmod(degrees, 360.0))));
    recompute_effective();
}
void DrawContext::skew(double ax, double ay) {
    // The x angle shifts x in proportion to y, and the y angle shifts y in proportion to x: with
    // ax at 45 degrees and ay at 0, the point (0, 10) moves to (10, 10).
    prepend(current_, agg::trans_affine(1.0, std::tan(radians(ay)), std::tan(radians(ax)), 1.0, 0.0, 0.0));
    recompute_effective();
}
void DrawContext::transform(double angle, double cx, double cy, double sx, double sy, double tx, double ty) {
    // The centre is moved to the origin, scaled and rotated there, then moved back with the extra
    // shift added. With centre (10, 10), scale 2, no angle and no shift, (11, 10) becomes (12, 10)
    // and the centre stays where it is.
    agg::trans_affine m = agg::trans_affine_translation(-cx, -cy);
    m.multiply(agg::trans_affine_scaling(sx, sy));
    m.multiply(agg::trans_affine_rotation(radians(std::fmod(angle, 360.0))));
    m.multiply(agg::trans_affine_translation(cx + tx, cy + ty));
    prepend(current_, m);
    recompute_effective();
}
void DrawContext::matrix(const double m[6]) {
    // The six numbers are in AGG's order: x scale, y shear, x shear, y scale, x shift, y shift.
    prepend(current_, agg::trans_affine(m[0], m[1], m[2], m[3], m[4], m[5]));
    recompute_effective();
}
void DrawContext::reset_matrix() { current_.reset(); effective_ = base_; }
void DrawContext::invert_matrix() { current_.invert(); effective_ = base_; }
// Returns the depth after the push. The current matrix itself is left as it is, so later
// operations build on it.
int DrawContext::push_matrix() {
    matrix_stack_.push_back(current_);
    return (int)matrix_stack_.size();
}
int DrawContext::pop_matrix() {
    // An unmatched pop returns -1 and leaves the current matrix alone; otherwise the result is the
    // depth that remains.
    if (matrix_stack_.empty()) return -1;
    current_ = matrix_stack_.back();
    matrix_stack_.pop_back();
    recompute_effective();
    return (int)matrix_stack_.size();
}

// ---- shapes ---------------------------------------------------------------------------------

ShapeRecord& DrawContext::new_record() {
    ShapeRecord r;
    // start_new_path ends the previous path with a stop command, so reading from path_start yields
    // this shape's vertices and no others, though the shapes share one vertex store.
    r.path_start = path_.start_new_path();
    // Pen, fill, font and matrix are copied at this moment, so later changes affect later shapes
    // only. Callers then adjust the record through the returned reference, which is good until the
    // next record is added.
    r.state = state_;
    r.type = state_.fill_type;
    r.matrix_a = state_.fill_matrix;
    r.matrix_b = current_;
    r.values[0] = state_.gradient_begin;
    r.values[1] = state_.gradient_end;
    records_.push_back(r);
    return records_.back();
}

// Opens a record with an empty path; the shape_ methods then append their segments to it.
void DrawContext::begin_shape() { new_record(); }

void DrawContext::line(double x1, double y1, double x2, double y2) {
    new_record();
    path_.move_to(x1, y1);
    path_.line_to(x2, y2);
}

void DrawContext::box(double x1, double y1, double x2, double y2) {
    new_record();
    path_.move_to(x1, y1);
    path_.line_to(x2, y1);
    path_.line_to(x2, y2);
    path_.line_to(x1, y2);
    path_.close_polygon();
}

void DrawContext::rounded_box(double x1, double y1, double x2, double y2, double r) {
    new_record();
    agg::rounded_rect rr(x1, y1, x2, y2, r);
    // Radii that do not fit are shrunk in proportion: a box 10 wide and 40 high with radius 8 gets
    // radius 5.
    rr.normalize_radius();
    path_.concat_path(rr);
}

void DrawContext::ellipse(double cx, double cy, double rx, double ry) {
    new_record();
    agg::bezier_arc a(cx, cy, rx, ry, 0.0, 2 * agg::pi);
    path_.concat_path(a);
    // A full-turn arc is still an open path to AGG. Closing it gives the outline a join at the
    // seam instead of two caps.
    path_.close_polygon();
}

void DrawContext::arc(double cx, double cy, double rx, double ry, double start, double sweep, bool closed) {
    new_record();
    agg::bezier_arc a(cx, cy, rx, ry, radians(start), radians(sweep));
    path_.concat_path(a);
    // A closed arc becomes a wedge through the centre. From a sweep of 360 up the spoke is left
    // out, as it would show as a radius line across a full ellipse.
    if (closed && sweep < 360) {
        path_.line_to(cx, cy);
        path_.close_polygon();
    }
}

void DrawContext::curve3(double x1, double y1, double cx, double cy, double x2, double y2) {
    new_record();
    path_.move_to(x1, y1);
    path_.curve3(cx, cy, x2, y2);
}

void DrawContext::curve4(double x1, double y1, double c1x, double c1y, double c2x, double c2y, double x2, double y2) {
    new_record();
    path_.move_to(x1, y1);
    path_.curve4(c1x, c1y, c2x, c2y, x2, y2);
}

void DrawContext::path_start(double x, double y) {
    new_record();
    path_.move_to(x, y);
}

// The point goes to the newest path in the store, so path_start or another recording call must
// come first.
void DrawContext::path_point(double x, double y) { path_.line_to(x, y); }

void DrawContext::close_polygon() { path_.close_polygon(); }

void DrawContext::spline(int segments, bool closed) {
    if (records_.empty()) return;
    // Closing must come before the copy below, since the close flag travels with the vertices and
    // makes AGG build a closed curve.
    if (closed) path_.close_polygon();
    if (segments <= 0) segments = 1;
    ShapeRecord& r = records_.back();
    // The control points are copied out because the smooth curve is read while it is being
    // appended to path_, and one store cannot serve as source and target at once.
    agg::path_storage points;
    path_.rewind(r.path_start);
    double x, y;
    for (unsigned cmd; !agg::is_stop(cmd = path_.vertex(&x, &y));) points.vertices().add_vertex(x, y, cmd);
    agg::conv_bspline<agg::path_storage> smooth(points);
    // The step is a fraction of the stretch between two control points: 4 segments give a step of
    // 0.25. Zero or negative counts were raised to 1 above, which avoids dividing by zero.
    smooth.interpolation_step(1.0 / segments);
    // The record is redirected to the smoothed path. The old control points stay in the store, but
    // this record no longer refers to them.
    r.path_start = path_.start_new_path();
    path_.concat_path(smooth);
}

void DrawContext::triangle(const double pts[6], agg::rgba8 c1, agg::rgba8 c2, agg::rgba8 c3, bool gouraud,
                           double dilation) {
    ShapeRecord& r = new_record();
    path_.move_to(pts[0], pts[1]);
    path_.line_to(pts[2], pts[3]);
    path_.line_to(pts[4], pts[5]);
    path_.close_polygon();
    if (gouraud) {
        // The type replaces the one new_record took from the fill, so the corner colours are used
        // whatever fill is set. Slot 0 of values then holds the dilation instead of the gradient
        // start.
        r.type = SHAPE_GOURAUD;
        r.colour1 = c1;
        r.colour2 = c2;
        r.colour3 = c3;
        // A dilation is a fraction of a pixel in practice; beyond a million
        // pixels it only feeds overflowing corners to the rasterizer.
        r.values[0] = std::isfinite(dilation) ? std::clamp(dilation, -1e6, 1e6) : 0.0;
    } else {
        r.type = SHAPE_FILL;
    }
}

void DrawContext::image(DrawImage img, double x, double y, bool border, agg::rgba8 key) {
    ShapeRecord& r = new_record();
    // The image's rectangle is recorded as a path, which serves as the area to fill when the image
    // is transformed and as the outline of its border.
    path_.move_to(x, y);
    path_.line_to(x + img.width, y);
    path_.line_to(x + img.width, y + img.height);
    path_.line_to(x, y + img.height);
    path_.close_polygon();
    r.type = SHAPE_IMAGE;
    r.image = img;
    r.values[0] = img.width;
    r.values[1] = img.height;
    r.values[2] = x;
    r.values[3] = y;
    // Places image pixel (0, 0) at (x, y). render() inverts this together with the drawing matrix
    // to find the image pixel for a screen pixel.
    r.matrix_a = agg::trans_affine_translation(x, y);
    r.colour1 = key;
    if (!border) {
        // The outline is turned off in this record's copy of the state, so the pen and pattern
        // stay set for later shapes.
        r.state.pen_enabled = false;
        r.state.pattern_enabled = false;
    }
}

void DrawContext::image_quad(DrawImage img, bool border, agg::rgba8 key) {
    if (records_.empty()) return;
    // Turns the newest path into an image, so its four corners must have been recorded first with
    // path_start and path_point. With no record at all the call does nothing.
    ShapeRecord& r = records_.back();
    r.type = SHAPE_IMAGE_QUAD;
    r.image = img;
    r.values[0] = img.width;
    r.values[1] = img.height;
    r.colour1 = key;
    if (!border) {
        r.state.pen_enabled = false;
        r.state.pattern_enabled = false;
    }
    path_.close_polygon();
}

void DrawContext::add_clip(double x1, double y1, double x2, double y2) {
    ShapeRecord r;
    // The clip sits in the same list as the shapes, so it affects those recorded after it and none
    // before. Its corners are not transformed by the drawing matrix.
    r.path_start = path_.start_new_path();
    r.type = SHAPE_CLIP;
    r.values[0] = x1;
    r.values[1] = y1;
    r.values[2] = x2;
    r.values[3] = y2;
    records_.push_back(r);
}

int DrawContext::text(double x, double y, int mode, const std::string& text, const std::vector<double>& points,
                      bool closed, double base_length) {
    if (mode == 1) {
        TextStyle style{state_.font_name, state_.font_size, state_.bold, state_.italic, state_.underline};
        // Text as outlines becomes ordinary path records, filled and stroked like other shapes.
        // The callback lets the outline recorder open records on this context.
        record_text_outlines(path_, text, x, y, style, points, closed, base_length,
                             [](void* self) { static_cast<DrawContext*>(self)->new_record(); }, this);
        return 0;
    }
    // Modes 0 and 2 store the string for raster drawing during the render pass. An unknown mode
    // returns -1 and records nothing.
    if (mode != 0 && mode != 2) return -1;
    ShapeRecord& r = new_record();
    r.type = mode == 0 ? SHAPE_TEXT_AA : SHAPE_TEXT_ALIASED;
    r.values[0] = x;
    r.values[1] = y;
    r.text = text;
    return 0;
}

void DrawContext::shape_move(bool rel, double x, double y) { rel ? path_.move_rel(x, y) : path_.move_to(x, y); }
void DrawContext::shape_line(bool rel, double x, double y) { rel ? path_.line_rel(x, y) : path_.line_to(x, y); }
void DrawContext::shape_hline(bool rel, double x) {
    // A horizontal line takes its y from the last vertex, so without one there is nothing to draw
    // from. The vertical case is the same with x.
    if (!has_vertex()) return;
    rel ? path_.hline_rel(x) : path_.hline_to(x);
}
void DrawContext::shape_vline(bool rel, double y) {
    if (!has_vertex()) return;
    rel ? path_.vline_rel(y) : path_.vline_to(y);
}
void DrawContext::shape_qcurve(bool rel, double cx, double cy, double x, double y) {
    rel ? path_.curve3_rel(cx, cy, x, y) : path_.curve3(cx, cy, x, y);
}
// AGG supplies the missing control point by mirroring the previous curve's one through the current
// point: a control at (0, 10) before a point at (10, 10) gives (20, 10). shape_curv does the same
// for its first control point.
void DrawContext::shape_qcurv(bool rel, double x, double y) { rel ? path_.curve3_rel(x, y) : path_.curve3(x, y); }
void DrawContext::shape_curve(bool rel, double c1x, double c1y, double c2x, double c2y, double x, double y) {
    rel ? path_.curve4_rel(c1x, c1y, c2x, c2y, x, y) : path_.curve4(c1x, c1y, c2x, c2y, x, y);
}
void DrawContext::shape_curv(bool rel, double c2x, double c2y, double x, double y) {
    rel ? path_.curve4_rel(c2x, c2y, x, y) : path_.curve4(c2x, c2y, x, y);
}
void DrawContext::shape_arc(bool rel, double rx, double ry, double angle, bool large_arc, bool sweep, double x,
                            double y) {
    // Unlike in arc(), the angle is handed on without conversion, and AGG takes it in radians.
    rel ? path_.arc_rel(rx, ry, angle, large_arc, sweep, x, y) : path_.arc_to(rx, ry, angle, large_arc, sweep, x, y);
}

// ---- the render pass ------------------------------------------------------------------------

namespace {

typedef agg::renderer_base<PixfmtBgraInv> RendererBase;
typedef agg::renderer_base<PixfmtBgraInvPre> RendererBasePre;
typedef agg::conv_transform<agg::path_storage> TransformedPath;
typedef agg::conv_curve<TransformedPath> CurvedPath;

typedef ClampedInterpolator<agg::trans_affine> LinearInterpolator;
typedef ClampedInterpolator<agg::trans_perspective, 16> PerspectiveInterpolator;

// One painter serves the whole pass, so its buffers are reused between shapes. The solid and spans
// methods paint whatever is in the rasterizer, so the path must be added and anti_alias set
// beforehand.
struct Painter {
    // Clipping in doubles before the conversion to integer cells, so no
    // coordinate can overflow them.
    agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl> ras;
    agg::scanline_u8 sl;
    agg::scanline_bin slb;
    agg::span_allocator<agg::rgba8> alloc;
    bool anti_alias = true;

    template <class Ren>
    void solid(Ren& ren, agg::rgba8 colour) {
        if (anti_alias) agg::render_scanlines_aa_solid(ras, sl, ren, colour);
        else agg::render_scanlines_bin_solid(ras, slb, ren, colour);
    }
    template <class Ren, class Gen>
    void spans(Ren& ren, Gen& gen) {
        if (anti_alias) agg::render_scanlines_aa(ras, sl, ren, alloc, gen);
        else agg::render_scanlines_bin(ras, slb, ren, alloc, gen);
    }
};

// The arrow marker polygons at both open ends of a flattened path, in the
// directions its end segments point.
void add_arrows(Painter& p, CurvedPath& path, unsigned start, int head, int tail, double w) {
    std::vector<agg::point_d> pts;
    path.rewind(start);
    double x, y;
    for (unsigned cmd; !agg::is_stop(cmd = path.vertex(&x, &y));) {
        if (!agg::is_vertex(cmd)) continue;
        // Repeated points are dropped, so the first and last segments have a length and with it a
        // direction for the markers.
        if (pts.empty() || pts.back().x != x || pts.back().y != y) pts.push_back(agg::point_d(x, y));
    }
    if (pts.size() < 2) return;
    // Markers grow more slowly than the line: width 1 gives a unit of 1, width 10 about 5.
    double n = std::pow(w, 0.7);
    auto marker = [&](agg::point_d end, agg::point_d inner, int style) {
        if (style != 1 && style != 2) return;
        // The direction runs from the end point into the line, so negative x values in the shapes
        // below lie beyond the end.
        double ux = inner.x - end.x, uy = inner.y - end.y, len = std::sqrt(ux * ux + uy * uy);
        if (len == 0) return;
        ux /= len;
        uy /= len;
        double vx = -uy, vy = ux;
        std::vector<agg::point_d> shape;
        if (style == 1) {
            // An arrow head: its tip reaches four units past the end of the line, and its barbs
            // sweep back six units along it.
            double d1 = 4 * n, d2 = 4 * n, d3 = 3 * n, d4 = 2 * n;
            shape = {{-d1, 0}, {d2 + d4, -d3}, {d2, 0}, {d2 + d4, d3}};
        } else {
            // A feathered tail: it starts one unit inside the line and its feathers trail up to
            // six and a half units past the end.
            double d1 = n, d2 = 1.5 * n, d3 = 3 * n, d4 = 5 * n;
            shape = {{d1, 0}, {d1 - d4, d3}, {-d2 - d4, d3}, {-d2, 0}, {-d2 - d4, -d3}, {d1 - d4, -d3}};
        }
        for (size_t i = 0; i < shape.size(); ++i) {
            double px = end.x + shape[i].x * ux + shape[i].y * vx;
            double py = end.y + shape[i].x * uy + shape[i].y * vy;
            if (i == 0) p.ras.move_to_d(px, py);
            else p.ras.line_to_d(px, py);
        }
        p.ras.close_polygon();
    };
    // The head style goes on the last point of the path and the tail style on the first.
    marker(pts.back(), pts[pts.size() - 2], head);
    marker(pts.front(), pts[1], tail);
}

// AGG's line image pattern with the dilation rows above and below the pen
// image made transparent in stored form (AGG fills them with zeros, which
// here would read as opaque black).
class PenPattern : public agg::line_image_pattern<PenPatternFilter> {
public:
    explicit PenPattern(PenPatternFilter& filter) : agg::line_image_pattern<PenPatternFilter>(filter) {}
    void create_from(const PenPatternSource& src) {
        // The base class must build the pattern first, as this sets the sizes and the buffer used
        // below.
        create(src);
        unsigned row_width = m_width + m_dilation * 2;
        for (unsigned y = 0; y < m_dilation; ++y) {
            // With a dilation of 2 and a height of 5, rows 1 and 0 are cleared above the image and
            // rows 7 and 8 below it.
            agg::rgba8* above = m_buf.row_ptr(m_dilation - y - 1);
            agg::rgba8* below = m_buf.row_ptr(m_dilation + m_height + y);
            for (unsigned x = 0; x < row_width; ++x) above[x] = below[x] = agg::rgba8(0, 0, 0, 255);
        }
    }
};

// The largest coordinate magnitude among a path's vertices and control points.
double path_extent(TransformedPath& path, unsigned start) {
    double extent = 0, x, y;
    path.rewind(start);
    for (unsigned cmd; !agg::is_stop(cmd = path.vertex(&x, &y));) {
        if (!agg::is_vertex(cmd)) continue;
        // One bad coordinate makes the extent infinite, which fails the limit test in render() and
        // drops the shape.
        if (!std::isfinite(x) || !std::isfinite(y)) return INFINITY;
        extent = std::max(extent, std::max(std::fabs(x), std::fabs(y)));
    }
    return extent;
}

// Numbers outside the tables act as the first entry.
agg::line_join_e join_of(int v) { return v >= 0 && v <= 3 ? (agg::line_join_e)v : agg::miter_join; }
agg::line_cap_e cap_of(int v) { return v >= 0 && v <= 2 ? (agg::line_cap_e)v : agg::butt_cap; }

void stroke_path(Painter& p, RendererBase& ren, CurvedPath& path, unsigned start, const DrawState& st, double w) {
    agg::conv_stroke<CurvedPath> stroke(path);
    stroke.width(w);
    // Round joins and caps of an enormous width still get a bounded number of steps.
    if (w > MAX_FINE_WIDTH) stroke.approximation_scale(MAX_FINE_WIDTH / w);
    stroke.line_join(join_of(st.line_join));
    stroke.line_cap(cap_of(st.line_cap));
    stroke.miter_limit(4.0);
    stroke.inner_join(agg::inner_round);
    p.ras.reset();
    p.ras.add_path(stroke, start);
    // The markers join the stroke in the rasterizer before the single solid call, so line and
    // markers are painted in one pass.
    if (st.arrow_head > 0 || st.arrow_tail > 0) add_arrows(p, path, start, st.arrow_head, st.arrow_tail, w);
    p.solid(ren, st.pen);
}

// Dashes of the pattern colour over the stroke; the list's pairs are dash and
// gap lengths, a trailing odd value is ignored.
void draw_dashes(Painter& p, RendererBase& ren, CurvedPath& path, unsigned start, const DrawState& st, double w,
                 double scale) {
    const std::vector<double>& a = *st.dashes;
    // The first entry tells how far the list is used, and the lengths follow it: {4, 10, 5, 2, 5}
    // holds the pairs 10/5 and 2/5. The loop also stops at the real end of the list if the entry
    // is too large.
    size_t count = (size_t)a[0];
    agg::conv_dash<CurvedPath> dash(path);
    double period = 0;
    for (size_t i = 1; i < count && i + 1 < a.size(); i += 2) {
        if (a[i] < 0 || a[i + 1] < 0) return;
        dash.add_dash(a[i] * scale, a[i + 1] * scale);
        period += (a[i] + a[i + 1]) * scale;
    }
    // Dashes too short to see along the path would only spin the dash
    // generator: a path needing more than a million of them gets none.
    if (!(period > 0) || agg::path_length(path, start) / period > 1e6) return;
    agg::conv_stroke<agg::conv_dash<CurvedPath>> dashed(dash);
    dashed.width(w);
    if (w > MAX_FINE_WIDTH) dashed.approximation_scale(MAX_FINE_WIDTH / w);
    dashed.line_join(join_of(st.dash_join));
    dashed.line_cap(cap_of(st.dash_cap));
    dashed.miter_limit(4.0);
    p.ras.reset();
    p.ras.add_path(dashed, start);
    p.solid(ren, st.pattern);
}

void stroke_with_image(RendererBase& ren, CurvedPath& path, unsigned start, const DrawImage& img) {
    // An empty pen image draws no stroke. Otherwise AGG takes the line's thickness from the height
    // of the image, which is why no width is passed in.
    if (!img.pixels || img.width <= 0 || img.height <= 0) return;
    PenPatternFilter filter;
    PenPattern pattern(filter);
    pattern.create_from(PenPatternSource(SourceImage{img.pixels, img.width, img.height}));
    agg::renderer_outline_image<RendererBase, PenPattern> outline(ren, pattern);
    agg::rasterizer_outline_aa<agg::renderer_outline_image<RendererBase, PenPattern>> ras(outline);
    ras.add_path(path, start);
}

}  // namespace

int DrawContext::render() {
    int w = target_.width, h = target_.height;
    agg::rendering_buffer rbuf(reinterpret_cast<uint8_t*>(pixels_), (unsigned)w, (unsigned)h, w * 4);
    // Both pixel formats look at the same buffer, one for plain and one for premultiplied colours.
    // Whatever limits one renderer must be set on the other too.
    PixfmtBgraInv pixfmt(rbuf);
    PixfmtBgraInvPre pixfmt_pre(rbuf);
    RendererBase ren(pixfmt);
    RendererBasePre ren_pre(pixfmt_pre);
    Painter p;
    p.ras.clip_box(0, 0, w, h);

    for (const ShapeRecord& stored : records_) {
        ShapeRecord r = stored;
        const DrawState& st = r.state;
        if (r.type == SHAPE_CLIP) {
            int x1 = (int)r.values[0], y1 = (int)r.values[1], x2 = (int)r.values[2], y2 = (int)r.values[3];
            // Resetting first makes a clip replace the one before it instead of narrowing it.
            ren.reset_clipping(true);
            ren_pre.reset_clipping(true);
            ren.clip_box(x1, y1, x2, y2);
            ren_pre.clip_box(x1, y1, x2, y2);
            // Pixel bounds include their last column and row while the rasterizer works with
            // edges, hence the added 1: a clip from 10 to 19 covers 10.0 to 20.0.
            p.ras.clip_box(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1.0, std::max(y1, y2) + 1.0);
            continue;
        }
        agg::trans_affine effective = base_;
        effective.multiply(r.matrix_b);
        if (!is_finite(effective)) continue;
        p.ras.filling_rule(st.fill_rule == 1 ? agg::fill_even_odd : agg::fill_non_zero);
        // Coverage is raised to the power 1/gamma: with gamma 2, a pixel covered by 0.25 is drawn
        // at 0.5. It is set for each shape because the rasterizer keeps the last setting.
        if (st.gamma != 1.0 && st.gamma > 0) p.ras.gamma(agg::gamma_power(1.0 / st.gamma));
        else p.ras.gamma(agg::gamma_none());
        double s = effective.scale();
        // The half-pixel shift puts whole coordinates on pixel centres. A line of width 1 at x =
        // 10 then covers 10.0 to 11.0, one full column instead of two halves.
        if (st.pen_enabled) effective.multiply(agg::trans_affine_translation(0.5, 0.5));
        double lw = st.line_width * s;
        p.anti_alias = st.anti_alias;

        // AGG's transform adaptor refers to the matrix instead of copying it, so the matrix must
        // be final by now and must not change while the path is in use.
        TransformedPath transformed(path_, effective);
        double extent = path_extent(transformed, r.path_start);
        // The negated comparison also rejects an extent that is not a number.
        if (!(extent <= MAX_EXTENT)) continue;
        CurvedPath curved(transformed);
        // Beyond the fine extent the scale drops in proportion: an extent of 1e8 at scale 1 gets
        // 0.1, so curves are cut into fewer pieces.
        curved.approximation_scale(extent > MAX_FINE_EXTENT ? s * MAX_FINE_EXTENT / extent : s);
        curved.angle_tolerance(0);

        auto fill_path = [&]() {
            p.ras.reset();
            p.ras.add_path(curved, r.path_start);
        };
        auto inverse_of = [&](agg::trans_affine m) {
            // Span generators ask which source pixel belongs to a screen pixel, so the combined
            // matrix is inverted. With an image at (10, 20) and no other transform or shift,
            // screen pixel (12, 25) maps to (2, 5).
            m.multiply(effective);
            m.invert();
            return m;
        };

        switch (r.type) {
        case SHAPE_FILL:
            fill_path();
            if (st.fill_image.pixels) {
                agg::trans_affine m = inverse_of(r.matrix_a);
                LinearInterpolator inter(m);
                SourceImage img{st.fill_image.pixels, st.fill_image.width, st.fill_image.height};
                // The wrap modes repeat the image in both directions, so it tiles the shape
                // however large the shape is.
                SpanBilinear<LinearInterpolator, agg::wrap_mode_repeat_auto_pow2,
                             agg::wrap_mode_repeat_auto_pow2> gen(inter, img);
                p.spans(ren, gen);
            } else {
                p.solid(ren, st.fill);
            }
            break;
        case SHAPE_GOURAUD: {
            double x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
            // The corners are read from the untransformed path, so the matrix is applied to each
            // by hand. The colours go with them in the order they were recorded.
            path_.rewind(r.path_start);
            for (int i = 0; i < 3; ++i) {
                path_.vertex(&x[i], &y[i]);
                effective.transform(&x[i], &y[i]);
            }
            agg::span_gouraud_rgba<agg::rgba8> gen(r.colour1, r.colour2, r.colour3, x[0], y[0], x[1], y[1], x[2], y[2],
                                                   r.values[0]);
            p.ras.reset();
            // The generator is also a vertex source: it supplies the triangle's outline widened by
            // the dilation, and then the colours inside it.
            p.ras.add_path(gen);
            p.spans(ren, gen);
            break;
        }
        case SHAPE_IMAGE:
        case SHAPE_IMAGE_QUAD: {
            // Leaving the switch instead of the loop body means the border can still be stroked
            // when there is no image to draw.
            if (!r.image.pixels || r.image.width <= 0 || r.image.height <= 0) break;
            const uint32_t* source = r.image.pixels;
            if (r.colour1.a > 0) {
                size_t count = (size_t)r.image.width * (size_t)r.image.height;
                // The key colour is applied to a copy, so the caller's pixels stay as they are.
                keyed_copies_.emplace_back(source, source + count);
                apply_key_colour(keyed_copies_.back().data(), count, r.colour1);
                source = keyed_copies_.back().data();
            }
            SourceImage img{source, r.image.width, r.image.height};
            if (r.type == SHAPE_IMAGE) {
                // With no drawing matrix the pixels are blended one to one at the truncated
                // position, which avoids the softening that resampling brings.
                if (r.matrix_b.is_equal(agg::trans_affine(), 1e-14)) {
                    agg::rendering_buffer src_buf(reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(source)),
                                                  (unsigned)img.width, (unsigned)img.height, img.width * 4);
                    PixfmtBgraInv src(src_buf);
                    // Both sizes stay below 2^29 pixels: a position past 2^30 is off the
                    // target, and AGG's clipping arithmetic would overflow on it.
                    double x = r.values[2], y = r.values[3];
                    if (std::fabs(x) < 1073741824.0 && std::fabs(y) < 1073741824.0)
                        ren.blend_from(src, nullptr, (int)x, (int)y, 255);
                    break;
                }
                fill_path();
                agg::trans_affine m = inverse_of(r.matrix_a);
                LinearInterpolator inter(m);
                if (st.image_filter == 0) {
                    SpanNearestClip<LinearInterpolator> gen(inter, img, agg::rgba8(0, 0, 0, 255));
                    p.spans(ren, gen);
                } else {
                    // Reflected edges let a sample just past the border take the image's own
                    // pixels again, so the rim does not mix with foreign colours.
                    SpanBilinear<LinearInterpolator, agg::wrap_mode_reflect_auto_pow2,
                                 agg::wrap_mode_reflect_auto_pow2> gen(inter, img);
                    p.spans(ren_pre, gen);
                }
                break;
            }
            // The image corners run from top left to top right, bottom right and bottom left. The
            // four recorded points are matched to them in that order.
            double quad[8], rect[8] = {0, 0, (double)img.width, 0, (double)img.width, (double)img.height,
                                       0, (double)img.height};
            path_.rewind(r.path_start);
            int corners = 0;
            double x, y;
            for (unsigned cmd; corners < 4 && !agg::is_stop(cmd = path_.vertex(&x, &y));) {
                if (!agg::is_vertex(cmd)) continue;
                effective.transform(&x, &y);
                quad[corners * 2] = x - 0.5;
                quad[corners * 2 + 1] = y - 0.5;
                ++corners;
            }
            if (corners < 4) break;
            agg::trans_perspective to_image;
            // The mapping goes straight from screen to image, so it needs no inversion later. A
            // quad too degenerate to give a valid mapping draws no image, though its border may
            // still be stroked.
            if (!to_image.quad_to_quad(quad, rect) || !to_image.is_valid()) break;
            // Reading the corners moved the read position of path_, which the curved path shares;
            // adding the path rewinds it to the start of the shape.
            fill_path();
            typedef PerspectiveInterpolator Persp;
            Persp inter(to_image);
            if (st.image_filter == 0) {
                SpanNearestClip<Persp> gen(inter, img, agg::rgba8(0, 0, 0, 255));
                p.spans(ren, gen);
            } else {
                SpanBilinear<Persp, agg::wrap_mode_reflect_auto_pow2, agg::wrap_mode_reflect_auto_pow2> gen(inter, img);
                p.spans(ren_pre, gen);
            }
            break;
        }
        case SHAPE_TEXT_ALIASED:
        case SHAPE_TEXT_AA: {
            TextStyle style{st.font_name, st.font_size, st.bold, st.italic, st.underline};
            // A text failure ends the whole pass with -1; shapes already drawn stay in the buffer.
            if (!render_raster_text(ren, r.text, r.values[0], r.values[1], style, st.pen, r.type == SHAPE_TEXT_AA))
                return -1;
            // Raster text has no outline of its own, so the stroke step is skipped.
            continue;
        }
        case SHAPE_GRADIENT: {
            if (!st.gradient || !st.colours) break;
            fill_path();
            // The gradient functions are shared by the records that use them, so the spread must
            // be set again just before each use.
            st.gradient->set_spread(st.spread);
            agg::trans_affine m = inverse_of(r.matrix_a);
            LinearInterpolator inter(m);
            // Start and end are converted to sixteenths of a unit, so a start of 100 becomes 1600.
            // The clamp keeps huge values within an int.
            SpanGradientLut<LinearInterpolator> gen(inter, *st.gradient, *st.colours,
                                                                 clamp_int(r.values[0] * 16), clamp_int(r.values[1] * 16));
            p.spans(ren, gen);
            break;
        }
        // A shape with no fill ends up here and goes on to the stroke.
        default:
            break;
        }

        // Miter joins reach twice the width out; a stroke past the limit is not drawn.
        if (!st.pen_enabled || !(extent + 4 * lw <= MAX_EXTENT)) continue;
        // On wide lines the outer edge would show the corners of a coarsely cut curve, so
        // flattening also limits the turn between pieces. Fills and thin lines do without it.
        if (lw > 1) curved.angle_tolerance(0.2);
        if (st.pen_image.pixels) {
            stroke_with_image(ren, curved, r.path_start, st.pen_image);
        } else {
            stroke_path(p, ren, curved, r.path_start, st, lw);
        }
        // Three entries are the least that hold the leading number and one dash and gap pair. The
        // dashes are painted over the finished stroke, in the pattern colour and at the same
        // width.
        if (st.pattern_enabled && st.dashes && st.dashes->size() >= 3) draw_dashes(p, ren, curved, r.path_start, st, lw, s);
    }
    // The result counts records, including clips and shapes that were skipped, so it is not the
    // number of shapes painted.
    return (int)records_.size();
}

}  // namespace draw
