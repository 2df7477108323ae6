// The model's transfer curves and stops over rows of values, eight at a time
// in double precision. Each value is the model's own function of the same
// float input with its pow, exp2 or log2 taken in double and rounded once:
// within one unit in the last place of the model's float function (itself
// within 0.82 of one), so the curve's value within a few units, and the same
// on every processor.
#pragma once

#include "Shared.h"

namespace brenit {

// values[i] = decode(values[i], space), for i < count.
void decodeRow(float* values, int count, int space);

// values[i] = encode(values[i], space).
void encodeRow(float* values, int count, int space);

// values[i] = stopsOf(values[i]).
void stopsRow(float* values, int count);

// The per-pixel passes over a stretch of a row, eight pixels at a time: the
// model's own lane functions around the curves above, so each pixel is the
// model's up to those curves' rounding.

// linear[i] = analyze(source pixel i); with `emitted`, also the light it
// emits into the three planes, with mattes[i] (1 without mattes) as the
// matte for sourceMask, and in place of linear[i].a the weight of that light
// (gate, alpha and mask), so finishing need not emit it again.
void analyzeSpan(const float* source, int count, const Params& params, Pixel* linear, const float* mattes,
                 float* const* emitted);

// What finishing reads of a stretch of a frame row besides the settings.
struct FinishSpan {
    const float* source = nullptr; // the host's RGBA pixels
    const Pixel* linear = nullptr; // analysed colour; with halo, analyzeSpan's emission weight as a
    const float* halo[3] = {};     // transported light; null without transport
    const float* mattes = nullptr; // null: 1 everywhere
    const float* noise = nullptr;  // grain where needsGrain holds; null: none
    const float* skin = nullptr;   // 1 - skinProtect * skinWeight; null when off
    int count = 0;
    int x = 0; // frame-relative column of the first pixel
    int frameWidth = 1;
    V3 gains{0.0f, 0.0f, 0.0f};
};

// out[i] = finishPixel of pixel i, its alpha taken from the source again and
// its emitted light from the colour and weight in span.linear. out may be
// span.linear.
void finishSpan(const FinishSpan& span, const Params& params, Pixel* out);

} // namespace brenit
