#include "tools/Tool.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace brenit::render {

namespace {

namespace fs = std::filesystem;
using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

std::string extension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

std::string firstLine(std::string text) {
    if (const std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
}

float srgbCurve(float v) {
    v = std::clamp(v, 0.0f, 1.0f);
    return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// Temporary sibling of the target, removed unless committed.
struct PendingFile {
    std::string target;
    std::string temporary;
    bool committed = false;
    explicit PendingFile(const std::string& path) : target(path) {
        const fs::path p(path);
        std::string name = ".";
        name += p.filename().string();
        name += ".part";
        name += std::to_string(getpid());
        temporary = (p.parent_path() / name).string();
    }
    ~PendingFile() {
        if (!committed) std::remove(temporary.c_str());
    }
    void commit() {
        if (std::rename(temporary.c_str(), target.c_str()) != 0)
            throw Failure("cannot write " + target + ": renaming the finished file failed");
        committed = true;
    }
};

TypeDesc sampleType(const std::string& path, const std::string& depth) {
    const std::string ext = extension(path);
    if (depth == "half") return TypeDesc::HALF;
    if (depth == "float") return TypeDesc::FLOAT;
    if (depth == "8") return TypeDesc::UINT8;
    if (depth == "16") return TypeDesc::UINT16;
    return ext == ".png" ? TypeDesc::UINT8 : TypeDesc::FLOAT;
}

} // namespace

Picture readPicture(const std::string& path, bool keepScalar) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) throw Failure("cannot read " + path + ": no such file");
    auto in = ImageInput::open(path);
    if (!in) throw Failure("cannot read " + path + ": " + firstLine(OIIO::geterror()));
    const ImageSpec& spec = in->spec();
    if (spec.width < 1 || spec.height < 1 || spec.width > 32768 || spec.height > 32768 || spec.nchannels < 1)
        throw Failure("cannot read " + path + ": unsupported size " + std::to_string(spec.width) + "x" +
                      std::to_string(spec.height));
    const int n = spec.nchannels;
    std::vector<float> raw(std::size_t(spec.width) * spec.height * n);
    if (!in->read_image(0, 0, 0, n, TypeDesc::FLOAT, raw.data()))
        throw Failure("cannot read " + path + ": " + firstLine(in->geterror()));

    Picture p;
    p.width = spec.width;
    p.height = spec.height;
    p.isFloat = spec.format.is_floating_point();
    p.colourspace = spec.get_string_attribute("oiio:ColorSpace");
    // Grey, grey + alpha, RGB, RGBA and beyond (extra channels dropped).
    const int alpha = spec.alpha_channel >= 0 ? spec.alpha_channel : (n == 2 ? 1 : n >= 4 ? 3 : -1);
    p.hasAlpha = alpha >= 0;
    p.channels = keepScalar && n == 1 ? 1 : 4;
    p.pixels.resize(std::size_t(p.width) * p.height * p.channels);
    for (std::size_t i = 0, count = std::size_t(p.width) * p.height; i < count; ++i) {
        const float* s = &raw[i * n];
        float* d = &p.pixels[i * p.channels];
        if (p.channels == 1) {
            d[0] = s[0];
            continue;
        }
        const bool grey = n < 3;
        d[0] = s[0];
        d[1] = grey ? s[0] : s[1];
        d[2] = grey ? s[0] : s[2];
        d[3] = alpha >= 0 ? s[alpha] : 1.0f;
    }
    return p;
}

void checkOutputName(const std::string& path, const std::string& depth) {
    const std::string ext = extension(path);
    if (ext != ".exr" && ext != ".tif" && ext != ".tiff" && ext != ".png")
        throw Failure("cannot write " + path + ": outputs are .exr, .tif, .tiff or .png", exitUsage);
    const TypeDesc type = sampleType(path, depth);
    if (ext == ".png" && type != TypeDesc::UINT8 && type != TypeDesc::UINT16)
        throw Failure("cannot write " + path + ": PNG holds 8 or 16 bits, not " + depth, exitUsage);
    if (ext == ".exr" && type != TypeDesc::HALF && type != TypeDesc::FLOAT)
        throw Failure("cannot write " + path + ": EXR holds half or float, not " + depth + " bits", exitUsage);
}

void writePicture(const std::string& path, const Picture& picture, const std::string& depth, bool toDisplay) {
    checkOutputName(path, depth);
    const TypeDesc type = sampleType(path, depth);
    const std::vector<float>* pixels = &picture.pixels;
    std::vector<float> encoded;
    if (toDisplay && (type == TypeDesc::UINT8 || type == TypeDesc::UINT16)) {
        encoded = picture.pixels;
        for (std::size_t i = 0; i < encoded.size(); ++i)
            if (picture.channels != 4 || i % 4 != 3) encoded[i] = srgbCurve(encoded[i]);
        pixels = &encoded;
    }

    PendingFile file(path);
    auto out = ImageOutput::create(path);
    if (!out) throw Failure("cannot write " + path + ": " + firstLine(OIIO::geterror()));
    ImageSpec spec(picture.width, picture.height, picture.channels, type);
    if (picture.channels == 4) spec.alpha_channel = 3;
    if (!out->open(file.temporary, spec) || !out->write_image(TypeDesc::FLOAT, pixels->data()) || !out->close())
        throw Failure("cannot write " + path + ": " + firstLine(out->geterror()));
    out.reset();
    file.commit();
}

Picture shrink(const Picture& picture, int width, int height) {
    if (width == picture.width && height == picture.height) return picture;
    Picture out = picture;
    out.width = width;
    out.height = height;
    out.pixels.assign(std::size_t(width) * height * picture.channels, 0.0f);
    const double fx = double(picture.width) / width, fy = double(picture.height) / height;
    for (int y = 0; y < height; ++y) {
        const double y0 = y * fy, y1 = std::min((y + 1) * fy, double(picture.height));
        for (int x = 0; x < width; ++x) {
            const double x0 = x * fx, x1 = std::min((x + 1) * fx, double(picture.width));
            std::vector<double> sum(picture.channels, 0.0);
            double area = 0.0;
            for (int sy = int(y0); sy < int(std::ceil(y1)); ++sy) {
                const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
                for (int sx = int(x0); sx < int(std::ceil(x1)); ++sx) {
                    const double w = wy * (std::min(x1, sx + 1.0) - std::max(x0, double(sx)));
                    const float* s = picture.at(sx, sy);
                    for (int c = 0; c < picture.channels; ++c) sum[c] += w * s[c];
                    area += w;
                }
            }
            float* d = out.at(x, y);
            for (int c = 0; c < picture.channels; ++c) d[c] = area > 0.0 ? float(sum[c] / area) : 0.0f;
        }
    }
    return out;
}

namespace {

// The frame placeholder: a run of '#', or "%d" with an optional zero flag and width.
struct Placeholder {
    std::size_t at = std::string::npos;
    std::size_t length = 0;
    std::size_t width = 0;
    bool zeros = true;
};

Placeholder placeholder(const std::string& path) {
    Placeholder p;
    if (const std::size_t hash = path.find('#'); hash != std::string::npos) {
        p.at = hash;
        p.length = path.find_first_not_of('#', hash) == std::string::npos ? path.size() - hash
                                                                          : path.find_first_not_of('#', hash) - hash;
        p.width = p.length;
        return p;
    }
    for (std::size_t i = path.find('%'); i != std::string::npos; i = path.find('%', i + 1)) {
        std::size_t j = i + 1;
        while (j < path.size() && std::isdigit(static_cast<unsigned char>(path[j]))) ++j;
        if (j < path.size() && path[j] == 'd' && j - i <= 4) {
            p.at = i;
            p.length = j + 1 - i;
            p.zeros = j > i + 1 && path[i + 1] == '0';
            p.width = j > i + 1 ? std::stoul(path.substr(i + 1, j - i - 1)) : 0;
            return p;
        }
    }
    return p;
}

} // namespace

bool isPattern(const std::string& path) { return placeholder(path).at != std::string::npos; }

std::string framePath(const std::string& pattern, int frame) {
    const Placeholder p = placeholder(pattern);
    if (p.at == std::string::npos) return pattern;
    std::string digits = std::to_string(std::abs(static_cast<long long>(frame)));
    const std::size_t sign = frame < 0 ? 1 : 0;
    if (digits.size() + sign < p.width) digits.insert(0, p.width - digits.size() - sign, p.zeros ? '0' : ' ');
    return pattern.substr(0, p.at) + (frame < 0 ? "-" : "") + digits + pattern.substr(p.at + p.length);
}

} // namespace brenit::render
