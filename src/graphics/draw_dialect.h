// The draw dialect's entry, shared by the `draw` native and the face effect
// of the same name.
#pragma once

#include "core/value.h"

#include <cstdint>

// Draws the command block (its first cell) into the image. key_colour -1
// makes the default pen white; otherwise the pen is the complement of its low
// 24 bits (red in the low byte). Any error raised leaves the image unchanged.
void run_draw_block(const Value* image, int64_t key_colour, const Value* first);
