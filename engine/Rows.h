// The model's transfer curves and stops over rows of values, eight at a time
// in double precision. Each value is the model's own function of the same
// float input with its pow, exp2 or log2 taken in double and rounded once:
// within one unit in the last place of the model's float function (itself
// within 0.82 of one), so the curve's value within a few units, and the same
// on every processor.
#pragma once

namespace brenit {

// values[i] = decode(values[i], space), for i < count.
void decodeRow(float* values, int count, int space);

// values[i] = encode(values[i], space).
void encodeRow(float* values, int count, int space);

// values[i] = stopsOf(values[i]).
void stopsRow(float* values, int count);

} // namespace brenit
