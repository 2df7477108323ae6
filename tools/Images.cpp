#include "tools/Tool.h"

#include "plugin/Vocabulary.h"

#include <OpenImageIO/filesystem.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <unistd.h>

namespace brenit::render {

namespace {

namespace fs = std::filesystem;
using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

std::string extension(const std::string& path) { return lower(fs::path(path).extension().string()); }

std::string firstLine(std::string text) {
    if (const std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// Rows read or written per step: about 4 MB, small enough to notice a stop
// request quickly, a multiple of the 16-row blocks EXR compresses in parallel.
int stripRowsFor(int width) { return std::clamp((1 << 22) / std::max(1, width * 16) / 16 * 16, 16, 64); }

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

enum class Format { Exr, Tiff, Png, Jpeg, Dpx, Unknown };

Format formatOf(const std::string& path) {
    const std::string ext = extension(path);
    if (ext == ".exr") return Format::Exr;
    if (ext == ".tif" || ext == ".tiff") return Format::Tiff;
    if (ext == ".png") return Format::Png;
    if (ext == ".jpg" || ext == ".jpeg") return Format::Jpeg;
    if (ext == ".dpx") return Format::Dpx;
    return Format::Unknown;
}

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

std::string readerReason(const std::string& text) {
    const std::string line = firstLine(text);
    return line.empty() ? "the file is damaged or truncated" : line;
}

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

// Silences standard error while image libraries run: some print their own
// error line besides the one they report, and the user should see one.
class QuietStderr {
public:
    QuietStderr() {
        const std::lock_guard<std::mutex> lock(mutex());
        if (depth()++ > 0) return;
        std::fflush(stderr);
        saved() = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr() {
        const std::lock_guard<std::mutex> lock(mutex());
        if (--depth() > 0 || saved() < 0) return;
        std::fflush(stderr);
        dup2(saved(), STDERR_FILENO);
        close(saved());
        saved() = -1;
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& depth() {
        static int d = 0;
        return d;
    }
    static int& saved() {
        static int fd = -1;
        return fd;
    }
};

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

void removePendingFiles() {
    const std::lock_guard<std::mutex> lock(pendingMutex());
    for (const std::string& file : pendingFiles()) std::remove(file.c_str());
    pendingFiles().clear();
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
    if (spec.width < 1 || spec.height < 1 || spec.width > 32768 || spec.height > 32768 || spec.nchannels < 1 ||
        spec.depth > 1)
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

// ------------------------------------------------------------------- writing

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
