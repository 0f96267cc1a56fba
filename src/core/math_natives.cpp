// The math natives: exp, the logarithms, square-root and the trigonometric
// functions. Each takes an integer! or decimal! and answers a decimal!
// written into its argument slot. Angles are degrees unless /radians.
#include "core/natives.h"
#include "core/number.h"
#include "core/error.h"

#include <cmath>

// Actions and natives handled by the same code below keep these slots alike.
ZV_SAME_SLOT(arccosine_args, arcsine_args, radians);
ZV_SAME_SLOT(arccosine_args, arctangent_args, radians);
ZV_SAME_SLOT(cosine_args, sine_args, radians);
ZV_SAME_SLOT(cosine_args, tangent_args, radians);

namespace {

constexpr double PI = 3.141592653589793;
constexpr double E = 2.718281828459045;
constexpr double DEGREE_FACTOR = 0.005555555555555556;   // 1/180
constexpr double TRIG_ZERO = 2.220446049250313e-16;      // 2^-52
constexpr double LOG2_FACTOR = 1.4426950408889634;       // 1/ln 2

// Slots of every math native: 0 the value, 1 /radians (trigonometric ones).
double number_arg(const Value* v) {
    if (is_type(v, T_INTEGER)) return (double)val_int(v);
    if (is_type(v, T_DECIMAL)) return val_decimal(v);
    raise_error_1(ERR_INVALID_ARG, v);
}

Value* answer(Value* args, double x) {
    set_decimal(args, x);
    return args;
}

double positive_arg(const Value* v) {
    double x = number_arg(v);
    if (!(x > 0.0)) raise_error_0(ERR_POSITIVE);
    return x;
}

enum TrigFunction { TRIG_COSINE, TRIG_SINE, TRIG_TANGENT };

double trigonometric(Value* args, TrigFunction f) {
    double angle = number_arg(args);
    if (!ref(args, cosine_args::radians)) angle = angle * PI * DEGREE_FACTOR;
    bool negate_result = false;
    if (angle < 0.0) {
        angle = -angle;
        if (f == TRIG_SINE) angle = PI + angle;  // sin(pi + t) = -sin t
        else if (f == TRIG_TANGENT) negate_result = true;
    }
    if (angle > 2.0 * PI) angle = std::fmod(angle, 2.0 * PI);
    if (angle > PI) angle -= 2.0 * PI;
    // An angle too large to reduce comes out as NaN; never answer that.
    check_decimal_finite(angle);
    double r;
    if (f == TRIG_TANGENT) {
        if (decimal_nearly_equal(std::fabs(angle), PI / 2.0)) raise_error_0(ERR_OVERFLOW);
        r = std::tan(angle);
        if (negate_result) r = -r;
    } else {
        r = f == TRIG_SINE ? std::sin(angle) : std::cos(angle);
        if (std::fabs(r) < TRIG_ZERO) r = 0.0;
    }
    check_decimal_finite(r);
    return r;
}

double to_degrees_unless_radians(Value* args, double r) {
    return ref(args, arccosine_args::radians) ? r : r * 360.0 / (PI * 2.0);
}

double unit_range_arg(const Value* v) {
    double x = number_arg(v);
    if (x < -1.0 || x > 1.0) raise_error_0(ERR_OVERFLOW);
    return x;
}

}  // namespace

ZV_NATIVE(exp) {
    (void)position;
    double r = std::pow(E, number_arg(args));
    check_decimal_finite(r);
    return answer(args, r);
}

ZV_NATIVE(log_10) {
    (void)position;
    return answer(args, std::log10(positive_arg(args)));
}

ZV_NATIVE(log_2) {
    (void)position;
    return answer(args, std::log(positive_arg(args)) * LOG2_FACTOR);
}

ZV_NATIVE(log_e) {
    (void)position;
    return answer(args, std::log(positive_arg(args)));
}

ZV_NATIVE(square_root) {
    (void)position;
    double x = number_arg(args);
    if (x < 0.0) raise_error_0(ERR_POSITIVE);
    return answer(args, std::sqrt(x));
}

ZV_NATIVE(cosine) {
    (void)position;
    return answer(args, trigonometric(args, TRIG_COSINE));
}

ZV_NATIVE(sine) {
    (void)position;
    return answer(args, trigonometric(args, TRIG_SINE));
}

ZV_NATIVE(tangent) {
    (void)position;
    return answer(args, trigonometric(args, TRIG_TANGENT));
}

ZV_NATIVE(arccosine) {
    (void)position;
    return answer(args, to_degrees_unless_radians(args, std::acos(unit_range_arg(args))));
}

ZV_NATIVE(arcsine) {
    (void)position;
    return answer(args, to_degrees_unless_radians(args, std::asin(unit_range_arg(args))));
}

ZV_NATIVE(arctangent) {
    (void)position;
    return answer(args, to_degrees_unless_radians(args, std::atan(number_arg(args))));
}
