// Reads the one kind of OpenEXR file the golden data is stored as: a single
// part of scanlines, uncompressed, with half or float channels sampled at
// every pixel. Needs no image library, so cross builds read the same files.
// Anything else is refused with an error that says what the file holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenit::test {

struct ExrImage {
    int width = 0;
    int height = 0;
    std::vector<std::string> channels; // as stored: sorted by name
    std::vector<float> values;         // (y * width + x) * channels.size() + c, top row first
};

inline float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 31, mantissa = h & 1023u, bits;
    if (exponent == 31) {
        bits = sign | 0x7f800000u | (mantissa << 13); // infinities and NaNs keep their payload
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else { // subnormal: normalise into float's wider range
        exponent = 113;
        while (!(mantissa & 1024u)) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 1023u) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

namespace exr {

// Little-endian fields from a byte buffer, each read checked against its end.
class Bytes {
public:
    Bytes(const std::vector<unsigned char>& data, const std::string& path) : data(data), path(path) {}

    [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(path + ": " + what); }

    void seek(std::uint64_t to) {
        if (to > data.size()) fail("offset beyond the end of the file");
        at = static_cast<std::size_t>(to);
    }
    std::uint64_t unsignedOf(int bytes) {
        if (data.size() - at < std::size_t(bytes)) fail("truncated");
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t(data[at + i]) << (8 * i);
        at += std::size_t(bytes);
        return v;
    }
    std::int32_t int32() {
        const std::uint32_t u = static_cast<std::uint32_t>(unsignedOf(4));
        std::int32_t v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
    std::string text() { // null-terminated
        const std::size_t end = std::find(data.begin() + std::ptrdiff_t(at), data.end(), 0) - data.begin();
        if (end == data.size()) fail("truncated name");
        std::string s(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(end));
        at = end + 1;
        return s;
    }
    float sample(int type) {
        if (type == 1) return halfToFloat(static_cast<std::uint16_t>(unsignedOf(2)));
        const std::uint32_t u = static_cast<std::uint32_t>(unsignedOf(4));
        float f;
        std::memcpy(&f, &u, sizeof f);
        return f;
    }
    std::size_t position() const { return at; }

private:
    const std::vector<unsigned char>& data;
    const std::string& path;
    std::size_t at = 0;
};

} // namespace exr

// Throws std::runtime_error naming the file and the reason.
inline ExrImage readExr(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error(path + ": cannot open");
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    exr::Bytes in(data, path);
    if (in.unsignedOf(4) != 20000630u) in.fail("not an OpenEXR file");
    const std::uint64_t version = in.unsignedOf(4);
    if ((version & 0xff) != 2) in.fail("OpenEXR version " + std::to_string(version & 0xff) + ", not 2");
    if (version & 0x200) in.fail("tiled; only scanline files are read");
    if (version & 0x1800) in.fail("deep or multi-part; only single-part flat images are read");

    ExrImage image;
    std::vector<int> types;
    int compression = -1;
    bool window = false;
    std::int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    for (std::string name = in.text(); !name.empty(); name = in.text()) {
        const std::string type = in.text();
        const std::int32_t size = in.int32();
        if (size < 0) in.fail("negative attribute size");
        const std::size_t end = in.position() + std::size_t(size);
        if (name == "channels" && type == "chlist") {
            for (std::string channel = in.text(); !channel.empty(); channel = in.text()) {
                const std::int32_t pixelType = in.int32();
                in.unsignedOf(4); // linear flag and reserved bytes
                const std::int32_t xSampling = in.int32(), ySampling = in.int32();
                if (pixelType != 1 && pixelType != 2)
                    in.fail("channel " + channel + " is not half or float (type " + std::to_string(pixelType) + ")");
                if (xSampling != 1 || ySampling != 1) in.fail("channel " + channel + " is subsampled");
                image.channels.push_back(channel);
                types.push_back(pixelType);
            }
        } else if (name == "compression" && type == "compression") {
            compression = int(in.unsignedOf(1));
        } else if (name == "dataWindow" && type == "box2i") {
            x0 = in.int32(), y0 = in.int32(), x1 = in.int32(), y1 = in.int32();
            window = true;
        }
        if (in.position() > end) in.fail("attribute " + name + " overruns its size");
        in.seek(end);
    }
    if (compression != 0) in.fail("compression " + std::to_string(compression) + "; only uncompressed files are read");
    if (!window || image.channels.empty()) in.fail("no data window or no channels");
    const std::int64_t w = std::int64_t(x1) - x0 + 1, h = std::int64_t(y1) - y0 + 1;
    if (w <= 0 || h <= 0 || w * h > (std::int64_t{1} << 28)) in.fail("unusable data window");
    image.width = int(w), image.height = int(h);

    const std::size_t count = image.channels.size();
    std::size_t lineBytes = 0;
    for (int type : types) lineBytes += std::size_t(w) * (type == 1 ? 2 : 4);
    std::vector<std::uint64_t> offsets(static_cast<std::size_t>(h)); // one line per block when uncompressed
    for (std::uint64_t& offset : offsets) offset = in.unsignedOf(8);
    image.values.assign(std::size_t(w * h) * count, 0.0f);
    std::vector<bool> seen(static_cast<std::size_t>(h), false);
    for (const std::uint64_t offset : offsets) {
        in.seek(offset);
        const std::int64_t row = std::int64_t(in.int32()) - y0;
        if (row < 0 || row >= h || seen[std::size_t(row)]) in.fail("a line outside the window or stored twice");
        seen[std::size_t(row)] = true;
        if (in.int32() != std::int64_t(lineBytes)) in.fail("a line of unexpected size");
        float* line = image.values.data() + std::size_t(row * w) * count;
        for (std::size_t c = 0; c < count; ++c) // channel after channel, each for the whole line
            for (std::int64_t x = 0; x < w; ++x) line[std::size_t(x) * count + c] = in.sample(types[c]);
    }
    return image;
}

} // namespace brenit::test
