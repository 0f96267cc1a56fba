// The vector renderer behind the draw dialect. The dialect only records:
// each operation changes the drawing state or appends a shape record that
// copies it, and render() draws every record in order into the target pixels.
// Records point at image pixels and colour tables they do not own: the images
// live in the command block for the whole call, the tables in the context.
#pragma once

#include "graphics/agg_inverted.h"

#include <agg_path_storage.h>
#include <agg_trans_affine.h>

#include <deque>
#include <memory>
#include <string>

namespace draw {

// The members have no defaults, so width, height and background must all be filled in before a
// context is built from it. run_draw_block gives the background alpha 0.
struct DrawTarget {
    int width, height;
    agg::rgba8 background;
};

// A default DrawImage, null with a size of 0 by 0, is how callers say there is no image: the
// dialect passes one along with a plain pen colour, and image_of returns one when the pixel series
// is too short.
struct DrawImage {
    const uint32_t* pixels = nullptr;
    int width = 0, height = 0;
};

enum ShapeType {
    SHAPE_STROKE = 0, SHAPE_FILL = 1, SHAPE_GOURAUD = 2, SHAPE_IMAGE = 3, SHAPE_IMAGE_QUAD = 4,
    SHAPE_GRADIENT = 5, SHAPE_TEXT_ALIASED = 6, SHAPE_TEXT_AA = 7, SHAPE_CLIP = 8,
};

// A setter affects just the shapes recorded after it. The copy in a record is shallow: dashes,
// gradient and colours stay raw pointers, so what they point at must stay alive and unchanged
// until render() has run.
struct DrawState {
    agg::rgba8 pen{255, 255, 255, 255};
    bool pen_enabled = true;
    DrawImage pen_image;
    int fill_type = 0;
    agg::rgba8 fill{0, 0, 0, 255};
    DrawImage fill_image;
    agg::rgba8 pattern{0, 0, 0, 255};
    bool pattern_enabled = false;
    const std::vector<double>* dashes = nullptr;
    double line_width = 1.0;
    int line_cap = 0, line_join = 0, dash_join = 0, dash_cap = 0;
    bool anti_alias = true;
    int image_filter = 1;
    int fill_rule = 0;
    int arrow_head = 0, arrow_tail = 0;
    double gamma = 1.0;
    GradientFunction* gradient = nullptr;
    agg::trans_affine fill_matrix;
    int spread = 0;
    double gradient_begin = 0, gradient_end = 0;
    const ColourTable* colours = nullptr;
    std::string font_name = "arial";
    double font_size = 12;
    bool bold = false, italic = false, underline = false;
};

// The three colours start with alpha 0, so one that a shape leaves unset is fully transparent
// rather than black.
struct ShapeRecord {
    unsigned path_start = 0;
    DrawState state;
    agg::rgba8 colour1{0, 0, 0, 0}, colour2{0, 0, 0, 0}, colour3{0, 0, 0, 0};
    DrawImage image;
    agg::trans_affine matrix_a, matrix_b;
    double values[4] = {0, 0, 0, 0};
    int type = 0;
    std::string text;
};

class DrawContext {
public:
    // The buffer must hold at least width * height pixels. Its length is not passed, so the caller
    // has to check it first, as run_draw_block does.
    DrawContext(const DrawTarget& target, uint32_t* pixels);
    ~DrawContext();
    // The state and the records hold raw pointers into tables the context owns; in a copy they
    // would still aim at the tables of the original.
    DrawContext(const DrawContext&) = delete;
    DrawContext& operator=(const DrawContext&) = delete;

    // State setters.
    void set_pen(agg::rgba8 colour, DrawImage image);
    void set_fill_pen(agg::rgba8 colour, DrawImage image);
    // stops holds four bytes per colour and stop_count counts colours, not bytes. The fourth byte
    // is in tuple form, where 0 is opaque. The dialect passes the data of a local vector, so the
    // pointer is good just for the call.
    void set_fill_gradient(int kind, double ox, double oy, double begin, double end, double angle, double sx,
                           double sy, const uint8_t* stops, int stop_count, int spread);
    void set_pattern_colour(agg::rgba8 colour);
    // Element 0 is the number of dash lengths that follow: the lengths 4 and 2 arrive as {2, 4,
    // 2}, and an empty pattern as {0}.
    void set_line_pattern(std::vector<double> dashes);
    // Zero, a negative width and NaN all fail the test and become 1.0, which is also what
    // line-width without a number gives.
    void set_line_width(double w) { state_.line_width = w > 0 ? w : 1.0; }
    void set_line_cap(int v) { state_.line_cap = v; }
    void set_line_join(int v) { state_.line_join = v; }
    void set_inner_join(int v) { state_.dash_join = v; }
    void set_anti_alias(bool on) { state_.anti_alias = on; }
    void set_image_filter(int v) { state_.image_filter = v; }
    void set_fill_rule(int v) { state_.fill_rule = v; }
    void set_arrow(int head, int tail) { state_.arrow_head = head; state_.arrow_tail = tail; }
    void set_gamma(double g);
    void set_font(const std::string& name, double size, bool bold, bool italic, bool underline);

    // Matrix operations.
    void translate(double dx, double dy);
    void scale(double sx, double sy);
    void rotate(double degrees);
    void skew(double ax, double ay);
    void transform(double angle, double cx, double cy, double sx, double sy, double tx, double ty);
    void matrix(const double m[6]);
    void reset_matrix();
    void invert_matrix();
    int push_matrix();
    int pop_matrix();

    // Shape operations.
    void begin_shape();
    void line(double x1, double y1, double x2, double y2);
    void box(double x1, double y1, double x2, double y2);
    void rounded_box(double x1, double y1, double x2, double y2, double r);
    void ellipse(double cx, double cy, double rx, double ry);
    void arc(double cx, double cy, double rx, double ry, double start, double sweep, bool closed);
    void curve3(double x1, double y1, double cx, double cy, double x2, double y2);
    void curve4(double x1, double y1, double c1x, double c1y, double c2x, double c2y, double x2, double y2);
    // Callers build a path in a fixed order: path_start once, path_point for each further point,
    // then close_polygon, spline or image_quad, which take no points of their own.
    void path_start(double x, double y);
    void path_point(double x, double y);
    void close_polygon();
    void spline(int segments, bool closed);
    void triangle(const double pts[6], agg::rgba8 c1, agg::rgba8 c2, agg::rgba8 c3, bool gouraud, double dilation);
    void image(DrawImage img, double x, double y, bool border, agg::rgba8 key);
    void image_quad(DrawImage img, bool border, agg::rgba8 key);
    void add_clip(double x1, double y1, double x2, double y2);
    // Mode 0 anti-aliased, 1 vectorial (glyph outlines become shapes now),
    // 2 aliased; -1 for another mode, which records nothing.
    int text(double x, double y, int mode, const std::string& text, const std::vector<double>& points, bool closed,
             double base_length);

    // Shape-block operations: they extend the current path.
    void shape_move(bool rel, double x, double y);
    // With rel the coordinates are offsets. The dialect calls these operations between
    // begin_shape() and close_polygon().
    void shape_line(bool rel, double x, double y);
    void shape_hline(bool rel, double x);
    void shape_vline(bool rel, double y);
    void shape_qcurve(bool rel, double cx, double cy, double x, double y);
    void shape_qcurv(bool rel, double x, double y);
    void shape_curve(bool rel, double c1x, double c1y, double c2x, double c2y, double x, double y);
    void shape_curv(bool rel, double c2x, double c2y, double x, double y);
    void shape_arc(bool rel, double rx, double ry, double angle, bool large_arc, bool sweep, double x, double y);

    size_t record_count() const { return records_.size(); }
    // Called once, after the last command and while the command block still holds its images.
    int render();

private:
    // The reference stays valid when more records are appended, since growing a deque at its end
    // does not move its elements.
    ShapeRecord& new_record();
    // Points pass through base_ first and current_ second. With a base that scales by 2 and a
    // current matrix that moves by 10, x = 3 becomes 6 and then 16. It must run after a change to
    // either matrix, or effective_ is stale.
    void recompute_effective() { effective_ = base_; effective_.multiply(current_); }
    // False for an empty path, where last_vertex returns the stop command, and also after an
    // end-of-polygon command; the coordinates are fetched just because the call needs somewhere to
    // put them.
    bool has_vertex() const {
        double x, y;
        return agg::is_vertex(path_.last_vertex(&x, &y));
    }

    DrawTarget target_;
    uint32_t* pixels_;
    DrawState state_;
    agg::path_storage path_;
    std::deque<ShapeRecord> records_;
    agg::trans_affine base_, current_, effective_;
    std::vector<agg::trans_affine> matrix_stack_;
    RadialGradient radial_;
    ConicGradient conic_;
    DiamondGradient diamond_;
    LinearGradient linear_;
    DiagonalGradient diagonal_;
    CubicGradient cubic_;
    // Owned by the context; records point at them.
    std::deque<std::unique_ptr<ColourTable>> colour_tables_;
    std::deque<std::unique_ptr<std::vector<double>>> dash_lists_;
    // A deque, so that adding a buffer leaves the earlier ones in place and pointers to their
    // pixels stay valid.
    std::deque<std::vector<uint32_t>> keyed_copies_;
};

}  // namespace draw
