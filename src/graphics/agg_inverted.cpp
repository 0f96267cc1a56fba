// Gradient functions, the gradient colour table and the key-colour filter of
// the vector renderer (see agg_inverted.h).
#include "graphics/agg_inverted.h"

#include <agg_bspline.h>

#include <cmath>
#include <cstdlib>

namespace draw {

int GradientFunction::apply_spread(int v, int d) const {
    // In 64 bits: an end clamped to the integer range must not overflow.
    if (spread_ == 1) {
        long long r = (long long)v % d;
        return (int)(r < 0 ? r + d : r);
    }
    if (spread_ == 2) {
        long long d2 = (long long)d * 2;
        long long r = v % d2;
        if (r < 0) r += d2;
        return (int)(r >= d ? d2 - r : r);
    }
    return v;
}

// Squares are taken in 64 bits and saturate: fast_sqrt takes 32 bits.
static unsigned sqrt_of(long long v) {
    if (v < 0) v = 0;
    if (v > 0xFFFFFFFFll) v = 0xFFFFFFFFll;
    return agg::fast_sqrt((unsigned)v);
}

int RadialGradient::calculate(int x, int y, int d) const {
    if (d == 0) d = 1;
    return apply_spread((int)sqrt_of((long long)x * x + (long long)y * y), d);
}

int ConicGradient::calculate(int x, int y, int d) const {
    if (d == 0) d = 1;
    double v = (std::atan2((double)y, (double)x) + agg::pi) / (2 * agg::pi) * 33177600.0 / d;
    return apply_spread((int)v, d);
}

int DiamondGradient::calculate(int x, int y, int d) const {
    if (d == 0) d = 1;
    return apply_spread(std::max(std::abs(x), std::abs(y)), d);
}

int LinearGradient::calculate(int x, int y, int d) const {
    (void)y;
    if (d == 0) d = 1;
    return apply_spread(x, d);
}

int DiagonalGradient::calculate(int x, int y, int d) const {
    if (d == 0) d = 1;
    long long v = (long long)std::abs(x) * std::abs(y) / d;
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    return apply_spread((int)v, d);
}

int CubicGradient::calculate(int x, int y, int d) const {
    if (d == 0) d = 1;
    return apply_spread((int)sqrt_of((long long)std::abs(x) * std::abs(y)), d);
}

// Channel values are clamped to 0..255: a spline overshooting between stops
// would otherwise wrap to the opposite colour.
static uint8_t channel_byte(double v) {
    double scaled = std::trunc(v * 255.0);
    if (scaled < 0) return 0;
    if (scaled > 255) return 255;
    return (uint8_t)scaled;
}

void build_colour_table(const uint8_t* stops, int count, ColourTable& table) {
    table.assign(256, agg::rgba8(0, 0, 0, 255));
    if (count <= 0) return;
    double channel[4][256];
    if (count >= 3) {
        std::vector<double> xs(count), ys(count);
        for (int i = 0; i < count; ++i) xs[i] = (double)i / (count - 1);
        for (int c = 0; c < 4; ++c) {
            for (int i = 0; i < count; ++i) ys[i] = stops[i * 4 + c] / 255.0;
            agg::bspline spline(count, xs.data(), ys.data());
            for (int k = 0; k < 256; ++k) channel[c][k] = spline.get(k / 255.0);
        }
    } else {
        // A spline needs three points: one stop is a solid colour, two are
        // joined by a straight line.
        const uint8_t* first = stops;
        const uint8_t* last = stops + (count - 1) * 4;
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 256; ++k)
                channel[c][k] = (first[c] + (last[c] - first[c]) * (k / 255.0)) / 255.0;
    }
    for (int k = 0; k < 256; ++k) {
        table[k] = agg::rgba8(channel_byte(channel[0][k]), channel_byte(channel[1][k]), channel_byte(channel[2][k]),
                              (uint8_t)(255 - channel_byte(channel[3][k])));
    }
}

void apply_key_colour(uint32_t* pixels, size_t count, agg::rgba8 key) {
    uint32_t rgb = ((uint32_t)key.r << 16) | ((uint32_t)key.g << 8) | key.b;
    for (size_t i = 0; i < count; ++i)
        if ((pixels[i] & 0xFFFFFF) == rgb) pixels[i] = 0xFF000000u;
}

}  // namespace draw
