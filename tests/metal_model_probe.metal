// The shared per-pixel model run once per pixel on the GPU, to compare with
// the CPU's compilation of the same text.
namespace brenit {

kernel void model(device const Pixel* pixels [[buffer(0)]], device Pixel* results [[buffer(1)]],
                  constant Params& params [[buffer(2)]], constant int& count [[buffer(3)]],
                  uint i [[thread_position_in_grid]]) {
    if (int(i) >= count) return;
    Pixel linear = analyze(pixels[i], params);
    V3 source = emission(linear, params, 0.75f);
    float noise = grainAt(int(i) % 13, int(i) / 13, 1.7f, 2.3f, params);
    results[2 * i] = composite(
        Finishing{pixels[i], linear, source, scale3(source, 0.5f), V3{0.2f, 0.1f, 0.05f}, 1.0f, 0.5f, noise}, params);
    results[2 * i + 1] = Pixel{source.x, source.y, source.z, noise};
}

} // namespace brenit
