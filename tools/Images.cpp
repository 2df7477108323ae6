// Reading images into pictures, and shrinking pictures.
#include "tools/Images.h"
#include "tools/Tool.h"

#include "engine/Engine.h"
#include "plugin/Vocabulary.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace brenit::render {

namespace {

namespace fs = std::filesystem;
using OIIO::ImageInput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

std::string extension(const std::string& path) { return lower(fs::path(path).extension().string()); }

// The plug-in's own colourspace tokens, indexed by its encoding choice.
using shell::encodingTokens;

// Where the file's own colour-space name is kept.
std::string fileColourspace(const ImageSpec& spec) {
    if (const std::string id = spec.get_string_attribute("colorInteropID"); !id.empty()) return id;
    const std::string description = spec.get_string_attribute("ImageDescription");
    if (const std::size_t at = description.rfind("colourspace="); at != std::string::npos)
        return firstLine(description.substr(at + 12));
    // A copy: OpenImageIO's own string_view finds no prefix with rfind(text, 0).
    const std::string transfer(spec.get_string_attribute("dpx:Transfer"));
    if (transfer.rfind("ITU-R 709", 0) == 0) return encodingTokens[brenit::encodingRec709];
    if (lower(transfer) == "logarithmic") return "printing density log";
    return spec.get_string_attribute("oiio:ColorSpace");
}

// A DPX header states the file's size; a shorter file lost its last rows,
// which the reader does not notice.
void checkDpxSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[20] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return;
    const bool big = std::memcmp(header, "SDPX", 4) == 0;
    if (!big && std::memcmp(header, "XPDS", 4) != 0) return;
    const unsigned char* b = header + 16;
    const std::uintmax_t declared = big ? (std::uintmax_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3])
                                        : (std::uintmax_t(b[3]) << 24 | b[2] << 16 | b[1] << 8 | b[0]);
    std::error_code error;
    const std::uintmax_t actual = fs::file_size(path, error);
    if (!error && declared > actual)
        throw Failure("cannot read " + path + ": the file is truncated (" + std::to_string(actual) + " of " +
                      std::to_string(declared) + " bytes)");
}

} // namespace

std::string firstLine(std::string text) {
    if (const std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// Rows read or written per step: about 4 MB, small enough to notice a stop
// request quickly, a multiple of the 16-row blocks EXR compresses in parallel.
int stripRowsFor(int width) { return std::clamp((1 << 22) / std::max(1, width * 16) / 16 * 16, 16, 64); }

Format formatOf(const std::string& path) {
    const std::string ext = extension(path);
    if (ext == ".exr") return Format::Exr;
    if (ext == ".tif" || ext == ".tiff") return Format::Tiff;
    if (ext == ".png") return Format::Png;
    if (ext == ".jpg" || ext == ".jpeg") return Format::Jpeg;
    if (ext == ".dpx") return Format::Dpx;
    return Format::Unknown;
}

std::string readerReason(const std::string& text) {
    const std::string line = firstLine(text);
    return line.empty() ? "the file is damaged or truncated" : line;
}

// ------------------------------------------------------------------- reading

namespace {

// Frames of a sequence come and go at the same size: a freed one is handed out
// again rather than the system clearing fresh pages for every frame.
class FramePool {
public:
    std::shared_ptr<host::Image> take(OfxRectI bounds, int channels) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::shared_ptr<host::Image>& kept : kept_) {
            const OfxRectI b = kept->bounds();
            if (kept.use_count() == 1 && kept->components() == channels && b.x1 == bounds.x1 && b.y1 == bounds.y1 &&
                b.x2 == bounds.x2 && b.y2 == bounds.y2) {
                kept->pixelAspect = 1.0;
                return kept;
            }
        }
        const int packed = (bounds.x2 - bounds.x1) * channels * int(sizeof(float));
        auto image = std::make_shared<host::Image>(bounds, channels, -packed);
        // Only sizes worth keeping, and only as many as a sequence holds at once.
        if (std::size_t(bounds.x2 - bounds.x1) * (bounds.y2 - bounds.y1) >= 1u << 20) {
            kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [](const auto& k) { return k.use_count() == 1; }),
                        kept_.end());
            if (kept_.size() < 6) kept_.push_back(image);
        }
        return image;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<host::Image>> kept_;
};

FramePool& framePool() {
    static FramePool pool;
    return pool;
}

} // namespace

Picture blankPicture(OfxRectI bounds, int channels) {
    Picture p;
    p.channels = channels;
    p.image = framePool().take(bounds, channels);
    return p;
}

Picture blankPicture(int width, int height, int channels) { return blankPicture({0, 0, width, height}, channels); }

namespace {

std::unique_ptr<ImageInput> openInput(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status)) throw Failure("cannot read " + path + ": it is a folder");
    if (!fs::exists(status)) throw Failure("cannot read " + path + ": no such file");
    if (access(path.c_str(), R_OK) != 0) throw Failure("cannot read " + path + ": " + std::strerror(errno));
    auto in = ImageInput::open(path);
    if (!in) throw Failure("cannot read " + path + ": " + readerReason(OIIO::geterror()));
    const ImageSpec& spec = in->spec();
    if (spec.width < 1 || spec.height < 1 || spec.width > maxFrameExtent || spec.height > maxFrameExtent ||
        spec.nchannels < 1 || spec.depth > 1)
        throw Failure("cannot read " + path + ": unsupported size " + std::to_string(spec.width) + "x" +
                      std::to_string(spec.height));
    return in;
}

} // namespace

ImageSpec readSpec(const std::string& path) {
    const QuietStderr quiet;
    ImageSpec spec = openInput(path)->spec();
    spec.attribute("brenit:colourspace", fileColourspace(spec));
    return spec;
}

Picture readPicture(const std::string& path, bool keepScalar) {
    const QuietStderr quiet;
    auto in = openInput(path);
    if (formatOf(path) == Format::Dpx) checkDpxSize(path);
    const ImageSpec& spec = in->spec();
    const int n = spec.nchannels;
    const int channels = keepScalar && n == 1 ? 1 : 4;
    // The data window in the host's bottom-up frame, flipped about the display window.
    const int flip = 2 * spec.full_y + (spec.full_height > 0 ? spec.full_height : spec.height);
    Picture p = blankPicture({spec.x, flip - spec.y - spec.height, spec.x + spec.width, flip - spec.y}, channels);
    p.fileChannels = n;
    p.isFloat = spec.format.is_floating_point();
    p.colourspace = fileColourspace(spec);
    p.spec = ImageSpec(spec);
    p.spec.channelformats.clear();
    const float aspect = spec.get_float_attribute("PixelAspectRatio", 1.0f);
    p.image->pixelAspect = std::isfinite(aspect) && aspect > 0.0f ? aspect : 1.0;

    const int chend = std::min(n, channels);
    const OIIO::stride_t xstride = channels * sizeof(float), ystride = xstride * spec.width;
    const int stripRows = stripRowsFor(spec.width);
    const int step = spec.tile_height > 0 ? std::max(1, stripRows / spec.tile_height) * spec.tile_height : stripRows;
    for (int y = 0; y < spec.height; y += step) {
        if (stopping()) throw Stopped{};
        const int end = std::min(spec.height, y + step);
        void* data = p.row(y);
        const bool ok = spec.tile_width > 0
                            ? in->read_tiles(0, 0, spec.x, spec.x + spec.width, spec.y + y, spec.y + end, spec.z,
                                             spec.z + 1, 0, chend, TypeDesc::FLOAT, data, xstride, ystride)
                            : in->read_scanlines(0, 0, spec.y + y, spec.y + end, spec.z, 0, chend, TypeDesc::FLOAT,
                                                 data, xstride, ystride);
        if (!ok || in->has_error()) throw Failure("cannot read " + path + ": " + readerReason(in->geterror()));
    }
    in->close();
    if (in->has_error()) throw Failure("cannot read " + path + ": " + readerReason(in->geterror()));

    // Grey, grey + alpha, RGB, RGBA and beyond (extra channels dropped).
    const int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < 4 ? spec.alpha_channel
                      : n == 2                                          ? 1
                      : n >= 4                                          ? 3
                                                                        : -1;
    p.hasAlpha = alpha >= 0;
    if (channels == 4 && (n != 4 || alpha != 3))
        parallelRows(spec.height, [&](int first, int last) {
            for (int y = first; y < last; ++y)
                for (float *d = p.row(y), *e = d + std::size_t(spec.width) * 4; d < e; d += 4) {
                    const float a = alpha >= 0 ? d[alpha] : 1.0f;
                    if (n < 3) d[1] = d[2] = d[0];
                    d[3] = a;
                }
        });
    return p;
}

Picture shrink(const Picture& picture, int width, int height) {
    if (width == picture.width() && height == picture.height()) return picture;
    Picture out = picture;
    const OfxRectI b = picture.image->bounds();
    const double fx = double(picture.width()) / width, fy = double(picture.height()) / height;
    const int x1 = int(std::lround(b.x1 / fx)), y1 = int(std::lround(b.y1 / fy));
    out.image = blankPicture({x1, y1, x1 + width, y1 + height}, picture.channels).image;
    out.image->pixelAspect = picture.image->pixelAspect;
    const int n = picture.channels;
    parallelRows(height, [&](int first, int last) {
        std::vector<double> sum(n);
        for (int y = first; y < last; ++y) {
            const double y0 = y * fy, y1 = std::min((y + 1) * fy, double(picture.height()));
            for (int x = 0; x < width; ++x) {
                const double x0 = x * fx, x1 = std::min((x + 1) * fx, double(picture.width()));
                std::fill(sum.begin(), sum.end(), 0.0);
                double area = 0.0;
                for (int sy = int(y0); sy < int(std::ceil(y1)); ++sy) {
                    const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
                    for (int sx = int(x0); sx < int(std::ceil(x1)); ++sx) {
                        const double w = wy * (std::min(x1, sx + 1.0) - std::max(x0, double(sx)));
                        const float* s = picture.at(sx, sy);
                        for (int c = 0; c < n; ++c) sum[c] += w * s[c];
                        area += w;
                    }
                }
                float* d = out.at(x, y);
                for (int c = 0; c < n; ++c) d[c] = area > 0.0 ? float(sum[c] / area) : 0.0f;
            }
        }
    });
    if (stopping()) throw Stopped{};
    return out;
}

} // namespace brenit::render
