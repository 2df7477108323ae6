// Writing pictures: the checks of an output's name, depth and compression, the
// display transform of integer files, and a writer that writes through a
// temporary file and checks every write.
#include "tools/Images.h"
#include "tools/Tool.h"

#include "plugin/Vocabulary.h"

#include <OpenImageIO/filesystem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>

namespace brenit::render {

namespace {

namespace fs = std::filesystem;
using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

// ------------------------------------------------------------------ colour

// The plug-in's own colourspace tokens, indexed by its encoding choice.
using shell::encodingTokens;

bool isLinear(int encoding) {
    return encoding == brenit::encodingLinear709 || encoding == brenit::encodingAcescg ||
           encoding == brenit::encodingLinear2020;
}

// The display transform of 8- and 16-bit outputs, by the model's own gamut
// matrices and sRGB curve: Rec.709 primaries, clamped to [0, 1], then encoded.
brenit::V3 toRec709(brenit::V3 v, int encoding) {
    if (encoding == brenit::encodingLinear709) return v;
    return brenit::fromRec2020(brenit::toRec2020(v, encoding), brenit::encodingLinear709);
}

float srgbCurve(float v) { return brenit::encode(std::clamp(v, 0.0f, 1.0f), brenit::encodingSrgb); }

// ------------------------------------------------------------------ formats

std::string defaultDepth(Format format) {
    switch (format) {
    case Format::Png:
    case Format::Jpeg:
        return "8";
    case Format::Dpx:
        return "10";
    default:
        return "float";
    }
}

TypeDesc sampleType(const std::string& depth) {
    if (depth == "half") return TypeDesc::HALF;
    if (depth == "float") return TypeDesc::FLOAT;
    if (depth == "8") return TypeDesc::UINT8;
    return TypeDesc::UINT16; // 10, 12 and 16
}

// Temporary files being written, for a stop that cannot wait for the writer.
std::mutex& pendingMutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& pendingFiles() {
    static std::set<std::string> files;
    return files;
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
        const std::lock_guard<std::mutex> lock(pendingMutex());
        pendingFiles().insert(temporary);
    }
    ~PendingFile() {
        const std::lock_guard<std::mutex> lock(pendingMutex());
        if (!committed) std::remove(temporary.c_str());
        pendingFiles().erase(temporary);
    }
    void commit() {
        const std::lock_guard<std::mutex> lock(pendingMutex());
        if (std::rename(temporary.c_str(), target.c_str()) != 0)
            throw Failure("cannot write " + target + ": renaming the finished file failed: " + std::strerror(errno));
        committed = true;
    }
};

// Input attributes that describe the file's own encoding rather than the image.
bool keptAttribute(const std::string& name) {
    static const char* const prefixes[] = {"oiio:", "tiff:", "dpx:", "png:", "jpeg:", "openexr:", "exr:", "ICCProfile"};
    for (const char* p : prefixes)
        if (name.rfind(p, 0) == 0) return false;
    static const char* const names[] = {"compression",     "colorInteropID",   "ImageDescription", "planarconfig",
                                        "Exif:ColorSpace", "PixelAspectRatio", "chromaticities",   "Orientation",
                                        "XResolution",     "YResolution",      "ResolutionUnit"};
    for (const char* n : names)
        if (name == n) return false;
    return true;
}

// The file a writer writes through. Every short write is remembered: some
// writers report success after the disk refused bytes, one exits the process,
// so each write claims success and the run checks afterwards.
class CheckedFile : public OIIO::Filesystem::IOProxy {
public:
    explicit CheckedFile(const std::string& path) : IOProxy(path, Write), file_(std::fopen(path.c_str(), "w+be")) {
        if (file_ == nullptr) {
            failure_ = errno ? errno : EIO;
            m_mode = Closed;
        } else {
            std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        }
    }
    ~CheckedFile() override { finish(); }
    const char* proxytype() const override { return "checked"; }
    void close() override { finish(); }
    bool seek(int64_t offset) override {
        m_pos = offset;
        return true;
    }
    std::size_t read(void* data, std::size_t size) override {
        const std::size_t n = pread(data, size, m_pos);
        m_pos += int64_t(n);
        return n;
    }
    std::size_t pread(void* data, std::size_t size, int64_t offset) override {
        if (file_ == nullptr || fseeko(file_, offset, SEEK_SET) != 0) return 0;
        reading_ = true;
        return std::fread(data, 1, size, file_);
    }
    std::size_t write(const void* data, std::size_t size) override {
        pwrite(data, size, m_pos);
        m_pos += int64_t(size);
        return size;
    }
    std::size_t pwrite(const void* data, std::size_t size, int64_t offset) override {
        if (file_ == nullptr || failure_ != 0) return size;
        errno = 0;
        // Switching from reading to writing needs a seek even in place.
        if (((reading_ || ftello(file_) != offset) && fseeko(file_, offset, SEEK_SET) != 0) ||
            std::fwrite(data, 1, size, file_) < size)
            failure_ = errno ? errno : EIO;
        reading_ = false;
        size_ = std::max(size_, std::size_t(offset) + size);
        return size;
    }
    std::size_t size() const override { return size_; }
    // Flushes and closes; the first failure's reason, or empty.
    std::string finish() {
        if (file_ != nullptr) {
            errno = 0;
            if (std::fclose(file_) != 0 && failure_ == 0) failure_ = errno ? errno : EIO;
            file_ = nullptr;
            m_mode = Closed;
        }
        return reason();
    }
    std::string reason() const { return failure_ ? std::strerror(failure_) : ""; }

private:
    std::FILE* file_;
    std::size_t size_ = 0;
    bool reading_ = false;
    int failure_ = 0;
};

} // namespace

void removePendingFiles() {
    const std::lock_guard<std::mutex> lock(pendingMutex());
    for (const std::string& file : pendingFiles()) std::remove(file.c_str());
    pendingFiles().clear();
}

void checkOutputName(const std::string& path, const std::string& depth, const std::string& compression) {
    const Format format = formatOf(path);
    const auto refuse = [&](const std::string& why) { return Failure("cannot write " + path + ": " + why, exitUsage); };
    if (format == Format::Unknown) throw refuse("outputs are .exr, .tif, .tiff, .png, .jpg, .jpeg or .dpx");
    const std::string d = depth.empty() ? defaultDepth(format) : depth;
    const std::string bits = d == "half" || d == "float" ? d : d + " bits";
    switch (format) {
    case Format::Exr:
        if (d != "half" && d != "float") throw refuse("EXR holds half or float, not " + bits);
        break;
    case Format::Tiff:
        if (d != "8" && d != "16" && d != "float") throw refuse("TIFF holds 8 or 16 bits or float, not " + bits);
        break;
    case Format::Png:
        if (d != "8" && d != "16") throw refuse("PNG holds 8 or 16 bits, not " + bits);
        break;
    case Format::Jpeg:
        if (d != "8") throw refuse("JPEG holds 8 bits, not " + bits);
        break;
    case Format::Dpx:
        if (d != "8" && d != "10" && d != "12" && d != "16")
            throw refuse("DPX holds 8, 10, 12 or 16 bits, not " + bits);
        break;
    case Format::Unknown:
        break;
    }
    if (compression.empty()) return;
    static const std::vector<std::string> exr = {"none",  "zip", "zips", "piz",  "rle",
                                                 "pxr24", "b44", "b44a", "dwaa", "dwab"};
    static const std::vector<std::string> tiff = {"none", "zip", "lzw"};
    const std::vector<std::string>* allowed = format == Format::Exr ? &exr : format == Format::Tiff ? &tiff : nullptr;
    if (allowed == nullptr) throw refuse("--compression applies to EXR and TIFF outputs only");
    if (std::find(allowed->begin(), allowed->end(), compression) == allowed->end()) {
        std::string list;
        for (const std::string& c : *allowed) list += (list.empty() ? "" : ", ") + c;
        throw refuse("--compression must be one of " + list + ", not \"" + compression + "\"");
    }
}

bool integerOutput(const std::string& path, const std::string& depth) {
    const std::string d = depth.empty() ? defaultDepth(formatOf(path)) : depth;
    return d != "half" && d != "float";
}

bool outputKeepsAlpha(const std::string& path, int fileChannels) {
    return formatOf(path) != Format::Jpeg && (fileChannels == 2 || fileChannels >= 4);
}

bool outputComplete(const std::string& path, int width, int height, int channels) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    const QuietStderr quiet;
    auto in = ImageInput::open(path);
    if (!in) return false;
    const ImageSpec& spec = in->spec();
    if (spec.width != width || spec.height != height || spec.nchannels != channels) return false;
    std::vector<float> pixels(std::size_t(width) * height * channels);
    return in->read_image(0, 0, 0, channels, TypeDesc::FLOAT, pixels.data()) && !in->has_error();
}

std::string outputColourspace(const std::string& path, const WriteSettings& settings) {
    if (!settings.colourspace.empty()) return settings.colourspace;
    const int encoding = std::clamp(settings.encoding, 0, 6);
    return integerOutput(path, settings.depth) && isLinear(encoding) ? encodingTokens[brenit::encodingSrgb]
                                                                     : encodingTokens[encoding];
}

void writePicture(const std::string& path, const Picture& picture, const WriteSettings& settings) {
    checkOutputName(path, settings.depth, settings.compression);
    const Format format = formatOf(path);
    // An EXR keeps a half or float input's sample type and an EXR input's compression.
    const bool halfInput = picture.spec.format == TypeDesc::HALF;
    const std::string depth = !settings.depth.empty()              ? settings.depth
                              : format == Format::Exr && halfInput ? "half"
                                                                   : defaultDepth(format);
    std::string compression = settings.compression;
    if (compression.empty() && format == Format::Exr) {
        compression = picture.spec.get_string_attribute("compression");
        try {
            checkOutputName(path, depth, compression);
        } catch (const Failure&) {
            compression.clear();
        }
    }
    const TypeDesc type = sampleType(depth);
    const bool integer = !type.is_floating_point();
    const int encoding = std::clamp(settings.encoding, 0, 6);
    const bool managed = !settings.colourspace.empty();
    const bool toDisplay = integer && !managed && isLinear(encoding);
    const bool alpha = picture.channels == 4 && outputKeepsAlpha(path, settings.fileChannels);
    const int outChannels = picture.channels == 1 ? 1 : alpha ? 4 : 3;
    const int w = picture.width(), h = picture.height();

    ImageSpec spec(w, h, outChannels, type);
    if (alpha) spec.alpha_channel = 3;
    const ImageSpec& source = picture.spec;
    for (const OIIO::ParamValue& p : source.extra_attribs)
        if (keptAttribute(p.name().string())) spec.attribute(p.name().string(), p.type(), p.data());
    if (source.width == w && source.height == h) {
        spec.x = source.x;
        spec.y = source.y;
        spec.full_x = source.full_x;
        spec.full_y = source.full_y;
        spec.full_width = source.full_width;
        spec.full_height = source.full_height;
    }
    spec.attribute("PixelAspectRatio", float(picture.image->pixelAspect));
    const std::string colourspace = outputColourspace(path, settings);
    spec.attribute("oiio:ColorSpace", colourspace);
    if (format == Format::Exr) spec.attribute("colorInteropID", colourspace);
    // The description is kept; formats without a colour-space field end it with the name.
    const std::string description = source.get_string_attribute("ImageDescription");
    std::string kept = description.substr(0, std::min(description.size(), description.rfind("colourspace=")));
    while (!kept.empty() && kept.back() == '\n') kept.pop_back();
    if (format == Format::Exr || format == Format::Png) {
        if (!kept.empty()) spec.attribute("ImageDescription", kept);
    } else {
        std::string line = "colourspace=" + colourspace;
        if (format == Format::Dpx) {
            // A DPX element holds 31 characters of description: the name has
            // the first claim on them, and one too long is left to the
            // transfer rather than cut.
            constexpr std::size_t room = 31;
            if (line.size() > room) line.clear();
            kept.resize(std::min(kept.size(), line.empty() ? room : line.size() < room ? room - line.size() - 1 : 0));
        }
        const std::string text = kept + (kept.empty() || line.empty() ? "" : "\n") + line;
        if (!text.empty()) spec.attribute("ImageDescription", text);
        spec.attribute("Exif:ColorSpace", colourspace == encodingTokens[brenit::encodingSrgb] ? 1 : 65535);
    }
    if (format == Format::Dpx) {
        spec.attribute("oiio:BitsPerSample", std::stoi(depth));
        spec.attribute("dpx:Transfer", managed ? "User defined"
                                       : encoding == brenit::encodingDavinci || encoding == brenit::encodingAcescct
                                           ? "Logarithmic"
                                       : toDisplay || encoding == brenit::encodingSrgb ? "User defined"
                                       : encoding == brenit::encodingRec709            ? "ITU-R 709-4"
                                                                                       : "Linear");
    }
    if (format == Format::Exr || format == Format::Tiff)
        spec.attribute("compression", compression.empty() ? "zip" : compression);
    // 8- and 16-bit files hold unassociated values, encoded after dividing by alpha.
    if (integer && alpha) spec.attribute("oiio:UnassociatedAlpha", 1);

    const QuietStderr quiet;
    PendingFile file(path);
    auto out = ImageOutput::create(path);
    if (!out) throw Failure("cannot write " + path + ": " + readerReason(OIIO::geterror()));
    // PNG and JPEG write through a checked file; the other writers notice a
    // refused write themselves (and TIFF's does not take such a file whole).
    std::optional<CheckedFile> checked;
    if (format == Format::Png || format == Format::Jpeg) {
        checked.emplace(file.temporary);
        if (const std::string reason = checked->reason(); !reason.empty())
            throw Failure("cannot write " + path + ": " + reason);
        OIIO::Filesystem::IOProxy* proxy = &*checked;
        spec.attribute("oiio:ioproxy", TypeDesc::PTR, &proxy);
    }
    const auto diskReason = [&]() { return checked ? checked->reason() : std::string(); };
    // The disk's reason first: the writer's own often only says that it failed.
    const auto failed = [&]() {
        const int code = errno;
        std::string reason = diskReason();
        if (reason.empty()) reason = firstLine(out->geterror());
        if (reason.empty()) reason = "the writer failed";
        // The system's reason, when the writer's own leaves it out.
        if ((code == EFBIG || code == ENOSPC || code == EDQUOT || code == EIO || code == EROFS) &&
            reason.find(std::strerror(code)) == std::string::npos)
            reason += " (" + std::string(std::strerror(code)) + ")";
        return Failure("cannot write " + path + ": " + reason);
    };
    errno = 0;
    if (!out->open(file.temporary, spec) || out->has_error()) throw failed();
    const int stripRows = stripRowsFor(w);
    std::vector<float> strip;
    if (integer) strip.resize(std::size_t(stripRows) * w * outChannels);
    for (int y = 0; y < h; y += stripRows) {
        if (stopping()) throw Stopped{};
        const int end = std::min(h, y + stripRows);
        const void* data = picture.row(y);
        OIIO::stride_t xstride = picture.channels * sizeof(float), ystride = xstride * w;
        if (integer) {
            for (int r = y; r < end; ++r) {
                const float* s = picture.row(r);
                float* d = strip.data() + std::size_t(r - y) * w * outChannels;
                for (int x = 0; x < w; ++x, s += picture.channels, d += outChannels) {
                    if (outChannels == 1) {
                        d[0] = toDisplay ? srgbCurve(s[0]) : s[0];
                        continue;
                    }
                    const float a = s[3];
                    const float k = alpha && a > 0.0f ? 1.0f / a : 1.0f;
                    brenit::V3 v{k * s[0], k * s[1], k * s[2]};
                    if (toDisplay) {
                        v = toRec709(v, encoding);
                        v = brenit::V3{srgbCurve(v.x), srgbCurve(v.y), srgbCurve(v.z)};
                    }
                    d[0] = v.x;
                    d[1] = v.y;
                    d[2] = v.z;
                    if (alpha) d[3] = a;
                }
            }
            data = strip.data();
            xstride = outChannels * sizeof(float);
            ystride = xstride * w;
        }
        errno = 0;
        if (!out->write_scanlines(spec.y + y, spec.y + end, 0, TypeDesc::FLOAT, data, xstride, ystride) ||
            out->has_error() || !diskReason().empty())
            throw failed();
    }
    errno = 0;
    if (!out->close() || out->has_error()) throw failed();
    out.reset();
    if (const std::string reason = checked ? checked->finish() : ""; !reason.empty())
        throw Failure("cannot write " + path + ": " + reason);
    file.commit();
}

} // namespace brenit::render
