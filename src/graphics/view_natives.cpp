// Natives of the view component built so far: the GUI roots and the colour
// conversions.
#include "core/components.h"
#include "graphics/pixel_ops.h"
#include "graphics/window_proc.h"
#include "graphics/window_table.h"

// Converts the tuple in place on a copy of the argument, so parts beyond the first three keep
// their values.
ZV_NATIVE(rgb_to_hsv) {
    (void)position;
    Value* out = RESULT_VALUE;
    *out = *arg(args, 0);
    uint8_t* parts = val_tuple(out);
    HsvColour hsv;
    uint32_t rgb = (uint32_t)color_to_rgb_int(out);
    // Only hue and saturation are reset on failure; value is read either way, so the conversion
    // must fill it even when it returns false.
    if (!rgb_int_to_hsv(rgb, &hsv)) hsv.hue = hsv.saturation = 0;
    // Hue is scaled from degrees to a byte: 120 becomes 120 * 255 / 360 = 85.
    parts[0] = (uint8_t)(hsv.hue * 255 / 360);
    parts[1] = (uint8_t)(hsv.saturation * 255);
    parts[2] = (uint8_t)(hsv.value * 255);
    return out;
}

ZV_NATIVE(hsv_to_rgb) {
    (void)position;
    Value* out = RESULT_VALUE;
    *out = *arg(args, 0);
    uint8_t* parts = val_tuple(out);
    // Undoes the byte scaling of rgb_to_hsv: a hue byte of 85 gives 120 degrees again.
    uint32_t rgb = hsv_to_rgb_int(parts[0] * 360.0 / 255, parts[1] / 255.0, parts[2] / 255.0);
    parts[0] = (uint8_t)(rgb >> 16);
    parts[1] = (uint8_t)(rgb >> 8);
    parts[2] = (uint8_t)rgb;
    return out;
}

ZV_NATIVE(init_view_system) {
    (void)args; (void)position;
    ensure_gui_roots();
    init_screen_metrics();
    return UNSET_VALUE;
}
