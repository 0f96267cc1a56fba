// The pieces the vector renderer plugs into AGG so that AGG sees opacities
// while image! pixels keep their stored form (alpha byte 0 opaque, 255
// transparent): two pixel formats, the image and pattern span generators, the
// gradient functions with their colour table, and the key-colour filter.
// Everything here uses the renderer's own fixed arithmetic, not AGG's newer
// blenders, so exact pixel values are part of the behaviour.
#pragma once

#include <agg_basics.h>
#include <agg_color_rgba.h>
#include <agg_dda_line.h>
#include <agg_math.h>
#include <agg_rendering_buffer.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace draw {

// A dialect number as an integer: truncated, clamped to the int range, NaN 0.
inline int clamp_int(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return (int)v;
}

// Stored pixel bytes in memory.
enum { PIX_B = 0, PIX_G = 1, PIX_R = 2, PIX_A = 3 };

// Blends one stored pixel with colour (r, g, b) at opacity alpha. The plain
// form treats the colour as straight; the premultiplied one (used for
// bilinear images) takes `cover` only when the caller had a partial cover.
struct BlendPlain {
    static void blend(uint8_t* p, unsigned r, unsigned g, unsigned b, unsigned alpha, int cover) {
        (void)cover;
        int a = alpha;
        p[PIX_R] = (uint8_t)((((int)r - p[PIX_R]) * a + (p[PIX_R] << 8)) >> 8);
        p[PIX_G] = (uint8_t)((((int)g - p[PIX_G]) * a + (p[PIX_G] << 8)) >> 8);
        p[PIX_B] = (uint8_t)((((int)b - p[PIX_B]) * a + (p[PIX_B] << 8)) >> 8);
        unsigned old = 255u - p[PIX_A];
        unsigned opacity = old + alpha - ((old * alpha + 255) >> 8);
        p[PIX_A] = (uint8_t)(255u - opacity);
    }
};

struct BlendPremultiplied {
    static void blend(uint8_t* p, unsigned r, unsigned g, unsigned b, unsigned alpha, int cover) {
        unsigned keep = 255u - alpha;
        if (cover < 0) {
            // A premultiplied colour plus what is left of the old one; clamped
            // so that a straight colour handed in never wraps a channel.
            p[PIX_R] = (uint8_t)std::min(255u, r + ((p[PIX_R] * keep) >> 8));
            p[PIX_G] = (uint8_t)std::min(255u, g + ((p[PIX_G] * keep) >> 8));
            p[PIX_B] = (uint8_t)std::min(255u, b + ((p[PIX_B] * keep) >> 8));
        } else {
            unsigned c = (unsigned)cover + 1;
            p[PIX_R] = (uint8_t)std::min(255u, (p[PIX_R] * keep + r * c) >> 8);
            p[PIX_G] = (uint8_t)std::min(255u, (p[PIX_G] * keep + g * c) >> 8);
            p[PIX_B] = (uint8_t)std::min(255u, (p[PIX_B] * keep + b * c) >> 8);
        }
        p[PIX_A] = (uint8_t)((p[PIX_A] * keep) >> 8);
    }
};

// AGG's pixel-format interface over rows of stored pixels.
template <class Blender>
class PixfmtInverted {
public:
    typedef agg::rgba8 color_type;
    typedef agg::order_bgra order_type;
    typedef agg::rendering_buffer::row_data row_data;
    typedef color_type::value_type value_type;
    typedef color_type::calc_type calc_type;
    enum { pix_width = 4, pix_step = 4 };

    explicit PixfmtInverted(agg::rendering_buffer& rb) : rbuf_(&rb) {}
    void attach(agg::rendering_buffer& rb) { rbuf_ = &rb; }

    unsigned width() const { return rbuf_->width(); }
    unsigned height() const { return rbuf_->height(); }
    int stride() const { return rbuf_->stride(); }
    uint8_t* row_ptr(int y) { return rbuf_->row_ptr(y); }
    const uint8_t* row_ptr(int y) const { return rbuf_->row_ptr(y); }
    row_data row(int y) const { return rbuf_->row(y); }
    uint8_t* pix_ptr(int x, int y) { return rbuf_->row_ptr(y) + x * 4; }

    // The alpha byte stays in stored form: readers that need an opacity invert it.
    color_type pixel(int x, int y) const {
        const uint8_t* p = rbuf_->row_ptr(y) + x * 4;
        return color_type(p[PIX_R], p[PIX_G], p[PIX_B], p[PIX_A]);
    }

    static void write(uint8_t* p, const color_type& c) {
        p[PIX_R] = c.r; p[PIX_G] = c.g; p[PIX_B] = c.b; p[PIX_A] = 0;
    }
    static void copy_or_blend(uint8_t* p, const color_type& c, unsigned cover) {
        if (c.a == 0) return;
        if (cover == 255) {
            if (c.a == 255) write(p, c);
            else Blender::blend(p, c.r, c.g, c.b, c.a, -1);
        } else {
            Blender::blend(p, c.r, c.g, c.b, (c.a * (cover + 1)) >> 8, (int)cover);
        }
    }
    static void blend_covered(uint8_t* p, const color_type& c, unsigned cover) {
        unsigned alpha = (c.a * (cover + 1)) >> 8;
        if (alpha == 255) write(p, c);
        else Blender::blend(p, c.r, c.g, c.b, alpha, cover == 255 ? -1 : (int)cover);
    }

    void copy_pixel(int x, int y, const color_type& c) {
        uint8_t* p = pix_ptr(x, y);
        p[PIX_R] = c.r; p[PIX_G] = c.g; p[PIX_B] = c.b; p[PIX_A] = (uint8_t)(255 - c.a);
    }
    void blend_pixel(int x, int y, const color_type& c, uint8_t cover) { copy_or_blend(pix_ptr(x, y), c, cover); }

    void copy_hline(int x, int y, unsigned len, const color_type& c) {
        uint8_t* p = pix_ptr(x, y);
        for (unsigned i = 0; i < len; ++i, p += 4) { p[PIX_R] = c.r; p[PIX_G] = c.g; p[PIX_B] = c.b; p[PIX_A] = (uint8_t)(255 - c.a); }
    }
    void copy_vline(int x, int y, unsigned len, const color_type& c) {
        for (unsigned i = 0; i < len; ++i) copy_pixel(x, y + (int)i, c);
    }
    void blend_hline(int x, int y, unsigned len, const color_type& c, uint8_t cover) {
        if (c.a == 0) return;
        uint8_t* p = pix_ptr(x, y);
        for (unsigned i = 0; i < len; ++i, p += 4) blend_covered(p, c, cover);
    }
    void blend_vline(int x, int y, unsigned len, const color_type& c, uint8_t cover) {
        if (c.a == 0) return;
        for (unsigned i = 0; i < len; ++i) blend_covered(pix_ptr(x, y + (int)i), c, cover);
    }
    void blend_solid_hspan(int x, int y, unsigned len, const color_type& c, const uint8_t* covers) {
        if (c.a == 0) return;
        uint8_t* p = pix_ptr(x, y);
        for (unsigned i = 0; i < len; ++i, p += 4) blend_covered(p, c, covers[i]);
    }
    void blend_solid_vspan(int x, int y, unsigned len, const color_type& c, const uint8_t* covers) {
        if (c.a == 0) return;
        for (unsigned i = 0; i < len; ++i) blend_covered(pix_ptr(x, y + (int)i), c, covers[i]);
    }
    void copy_color_hspan(int x, int y, unsigned len, const color_type* colors) {
        for (unsigned i = 0; i < len; ++i) copy_pixel(x + (int)i, y, colors[i]);
    }
    void copy_color_vspan(int x, int y, unsigned len, const color_type* colors) {
        for (unsigned i = 0; i < len; ++i) copy_pixel(x, y + (int)i, colors[i]);
    }
    void blend_color_hspan(int x, int y, unsigned len, const color_type* colors, const uint8_t* covers, uint8_t cover) {
        uint8_t* p = pix_ptr(x, y);
        for (unsigned i = 0; i < len; ++i, p += 4) copy_or_blend(p, colors[i], covers ? covers[i] : cover);
    }
    void blend_color_vspan(int x, int y, unsigned len, const color_type* colors, const uint8_t* covers, uint8_t cover) {
        for (unsigned i = 0; i < len; ++i) copy_or_blend(pix_ptr(x, y + (int)i), colors[i], covers ? covers[i] : cover);
    }

    // A row of another image of the same layout; right to left when the rows
    // may overlap that way.
    template <class SrcPixfmt>
    void blend_from(const SrcPixfmt& from, int xdst, int ydst, int xsrc, int ysrc, unsigned len, uint8_t cover) {
        const uint8_t* src = from.row_ptr(ysrc);
        if (!src) return;
        src += xsrc * 4;
        uint8_t* dst = pix_ptr(xdst, ydst);
        auto one = [&](unsigned i) {
            const uint8_t* s = src + i * 4;
            uint8_t* d = dst + i * 4;
            unsigned stored = s[PIX_A];
            if (cover == 255) {
                if (stored == 255) return;
                if (stored == 0) { d[PIX_R] = s[PIX_R]; d[PIX_G] = s[PIX_G]; d[PIX_B] = s[PIX_B]; d[PIX_A] = 0; return; }
                Blender::blend(d, s[PIX_R], s[PIX_G], s[PIX_B], 255 - stored, -1);
            } else {
                copy_or_blend(d, color_type(s[PIX_R], s[PIX_G], s[PIX_B], 255 - stored), cover);
            }
        };
        if (xsrc < xdst) for (unsigned i = len; i-- > 0;) one(i);
        else for (unsigned i = 0; i < len; ++i) one(i);
    }

private:
    agg::rendering_buffer* rbuf_;
};

typedef PixfmtInverted<BlendPlain> PixfmtBgraInv;
typedef PixfmtInverted<BlendPremultiplied> PixfmtBgraInvPre;

// ---- interpolation --------------------------------------------------------------------------

// AGG's linear span interpolator (8 fractional bits, a straight line between
// the transformed ends of each run, or of each Subdivision pixels), with the
// transformed coordinates clamped to a million pixels either way: a singular
// or nearly singular matrix would otherwise overflow the integer steps.
template <class Transformer, unsigned Subdivision = 0>
class ClampedInterpolator {
public:
    enum { subpixel_shift = 8, subpixel_scale = 256 };
    explicit ClampedInterpolator(const Transformer& t) : trans_(&t) {}

    void begin(double x, double y, unsigned len) {
        x_ = x;
        y_ = y;
        remaining_ = len;
        start_segment();
    }
    void operator++() {
        ++dx_;
        ++dy_;
        if (Subdivision && --segment_left_ == 0 && remaining_ > 0) start_segment();
    }
    void coordinates(int* x, int* y) const {
        *x = dx_.y();
        *y = dy_.y();
    }

private:
    static int subpixel(double v) {
        const double scale = 256.0, limit = 1048576.0 * scale;
        // What x86 makes of a non-finite double (the inverse of a singular
        // matrix): the most negative integer.
        if (!std::isfinite(v)) return agg::iround(-limit);
        v *= scale;
        if (v < -limit) v = -limit;
        if (v > limit) v = limit;
        return agg::iround(v);
    }
    void start_segment() {
        unsigned n = Subdivision && remaining_ > Subdivision ? Subdivision : remaining_;
        double x1 = x_, y1 = y_, x2 = x_ + n, y2 = y_;
        trans_->transform(&x1, &y1);
        trans_->transform(&x2, &y2);
        dx_ = agg::dda2_line_interpolator(subpixel(x1), subpixel(x2), (int)n);
        dy_ = agg::dda2_line_interpolator(subpixel(y1), subpixel(y2), (int)n);
        x_ += n;
        remaining_ -= n;
        segment_left_ = n;
    }

    const Transformer* trans_;
    double x_ = 0, y_ = 0;
    unsigned remaining_ = 0, segment_left_ = 0;
    agg::dda2_line_interpolator dx_, dy_;
};

// ---- gradients ------------------------------------------------------------------------------

// Coordinates in gradient space have 4 fractional bits; d is the gradient end
// in the same units (0 counts as 1).
class GradientFunction {
public:
    virtual ~GradientFunction() = default;
    virtual int calculate(int x, int y, int d) const = 0;
    virtual void set_spread(int mode) { spread_ = mode; }
    int spread() const { return spread_; }
protected:
    int apply_spread(int v, int d) const;
    int spread_ = 0;
};

class RadialGradient : public GradientFunction { public: int calculate(int x, int y, int d) const override; };
class ConicGradient : public GradientFunction { public: int calculate(int x, int y, int d) const override; };
class DiamondGradient : public GradientFunction { public: int calculate(int x, int y, int d) const override; };
class LinearGradient : public GradientFunction { public: int calculate(int x, int y, int d) const override; };
class DiagonalGradient : public GradientFunction { public: int calculate(int x, int y, int d) const override; };
class CubicGradient : public GradientFunction { public: int calculate(int x, int y, int d) const override; };

typedef std::vector<agg::rgba8> ColourTable;  // 256 entries

// Stops are four bytes each: red, green, blue and the tuple's alpha.
void build_colour_table(const uint8_t* stops, int count, ColourTable& table);

// The colour table's index for one pixel of a gradient.
inline int gradient_index(const GradientFunction& f, int x, int y, int d1, int d2) {
    long long v = f.calculate(x, y, d2);
    long long dd = (long long)d2 - d1;
    if (dd < 1) dd = 1;
    long long index = ((v - d1) * 256) / dd;
    if (index < 0) return 0;
    if (index > 255) return 255;
    return (int)index;
}

template <class Interpolator>
class SpanGradientLut {
public:
    typedef agg::rgba8 color_type;
    SpanGradientLut(Interpolator& inter, const GradientFunction& f, const ColourTable& table, int d1, int d2)
        : inter_(&inter), function_(&f), table_(&table), d1_(d1), d2_(d2) {}
    void prepare() {}
    void generate(color_type* span, int x, int y, unsigned len) {
        inter_->begin(x + 0.5, y + 0.5, len);
        for (; len; --len, ++span, ++*inter_) {
            int ix, iy;
            inter_->coordinates(&ix, &iy);
            *span = (*table_)[gradient_index(*function_, ix >> 4, iy >> 4, d1_, d2_)];
        }
    }
private:
    Interpolator* inter_;
    const GradientFunction* function_;
    const ColourTable* table_;
    int d1_, d2_;
};

// ---- image spans ----------------------------------------------------------------------------

// A source image in stored form, rows of `width` pixels.
struct SourceImage {
    const uint32_t* pixels;
    int width, height;
    const uint8_t* at(int x, int y) const {
        return reinterpret_cast<const uint8_t*>(pixels + (size_t)y * (size_t)width + (size_t)x);
    }
};

// The bilinear sample of stored bytes, with half a pixel taken off first.
template <class WrapX, class WrapY>
agg::rgba8 bilinear_sample(const SourceImage& img, WrapX& wx, WrapY& wy, int xh, int yh) {
    xh -= 128;
    yh -= 128;
    unsigned x0 = wx(xh >> 8), x1 = ++wx;
    unsigned y0 = wy(yh >> 8), y1 = ++wy;
    unsigned fx = xh & 255, fy = yh & 255;
    unsigned w00 = (256 - fx) * (256 - fy), w10 = fx * (256 - fy), w01 = (256 - fx) * fy, w11 = fx * fy;
    const uint8_t* p00 = img.at((int)x0, (int)y0);
    const uint8_t* p10 = img.at((int)x1, (int)y0);
    const uint8_t* p01 = img.at((int)x0, (int)y1);
    const uint8_t* p11 = img.at((int)x1, (int)y1);
    unsigned out[4];
    for (int i = 0; i < 4; ++i)
        out[i] = (p00[i] * w00 + p10[i] * w10 + p01[i] * w01 + p11[i] * w11 + 32768) >> 16;
    return agg::rgba8(out[PIX_R], out[PIX_G], out[PIX_B], out[PIX_A] ^ 255);
}

template <class Interpolator, class WrapX, class WrapY>
class SpanBilinear {
public:
    typedef agg::rgba8 color_type;
    SpanBilinear(Interpolator& inter, const SourceImage& img)
        : inter_(&inter), img_(img), wx_((unsigned)img.width), wy_((unsigned)img.height) {}
    void prepare() {}
    void generate(color_type* span, int x, int y, unsigned len) {
        inter_->begin(x + 0.5, y + 0.5, len);
        for (; len; --len, ++span, ++*inter_) {
            int xh, yh;
            inter_->coordinates(&xh, &yh);
            *span = bilinear_sample(img_, wx_, wy_, xh, yh);
        }
    }
private:
    Interpolator* inter_;
    SourceImage img_;
    WrapX wx_;
    WrapY wy_;
};

// Nearest neighbour; outside the image the background (transparent black).
template <class Interpolator>
class SpanNearestClip {
public:
    typedef agg::rgba8 color_type;
    SpanNearestClip(Interpolator& inter, const SourceImage& img, agg::rgba8 outside)
        : inter_(&inter), img_(img), outside_(outside.r, outside.g, outside.b, 255 - outside.a) {}
    void prepare() {}
    void generate(color_type* span, int x, int y, unsigned len) {
        inter_->begin(x + 0.5, y + 0.5, len);
        for (; len; --len, ++span, ++*inter_) {
            int xh, yh;
            inter_->coordinates(&xh, &yh);
            int sx = xh >> 8, sy = yh >> 8;
            if (sx < 0 || sy < 0 || sx >= img_.width || sy >= img_.height) { *span = outside_; continue; }
            const uint8_t* p = img_.at(sx, sy);
            *span = agg::rgba8(p[PIX_R], p[PIX_G], p[PIX_B], 255 - p[PIX_A]);
        }
    }
private:
    Interpolator* inter_;
    SourceImage img_;
    agg::rgba8 outside_;
};

// Every pixel whose red, green and blue equal the key's becomes transparent black.
void apply_key_colour(uint32_t* pixels, size_t count, agg::rgba8 key);

// ---- image pens -----------------------------------------------------------------------------

// The pen image as AGG's line pattern reads it: outside is transparent in
// stored form, and pixels keep their stored alpha.
class PenPatternSource {
public:
    typedef agg::rgba8 color_type;
    explicit PenPatternSource(const SourceImage& img) : img_(img) {}
    unsigned width() const { return (unsigned)img_.width; }
    unsigned height() const { return (unsigned)img_.height; }
    agg::rgba8 pixel(int x, int y) const {
        if (x < 0 || y < 0 || x >= img_.width || y >= img_.height) return agg::rgba8(0, 0, 0, 255);
        const uint8_t* p = img_.at(x, y);
        return agg::rgba8(p[PIX_R], p[PIX_G], p[PIX_B], p[PIX_A]);
    }
private:
    SourceImage img_;
};

// The pattern filter for AGG's line image pattern: the bilinear sample with
// the renderer's rounding; the stored alpha byte becomes an opacity here.
struct PenPatternFilter {
    typedef agg::rgba8 color_type;
    static unsigned dilation() { return 1; }
    static void pixel_low_res(color_type const* const* buf, color_type* p, int x, int y) { *p = buf[y][x]; p->a ^= 255; }
    static void pixel_high_res(color_type const* const* buf, color_type* p, int x, int y) {
        unsigned fx = x & 255, fy = y & 255;
        x >>= 8; y >>= 8;
        const color_type* r0 = buf[y] + x;
        const color_type* r1 = buf[y + 1] + x;
        unsigned w00 = (256 - fx) * (256 - fy), w10 = fx * (256 - fy), w01 = (256 - fx) * fy, w11 = fx * fy;
        unsigned r = (r0[0].r * w00 + r0[1].r * w10 + r1[0].r * w01 + r1[1].r * w11 + 32768) >> 16;
        unsigned g = (r0[0].g * w00 + r0[1].g * w10 + r1[0].g * w01 + r1[1].g * w11 + 32768) >> 16;
        unsigned b = (r0[0].b * w00 + r0[1].b * w10 + r1[0].b * w01 + r1[1].b * w11 + 32768) >> 16;
        unsigned a = (r0[0].a * w00 + r0[1].a * w10 + r1[0].a * w01 + r1[1].a * w11 + 32768) >> 16;
        *p = color_type(r, g, b, a ^ 255);
    }
};

}  // namespace draw
