// The render action: controls, images and geometry for one frame, then the
// engine the Processing control asks for.
#include "plugin/Shell.h"

#include "metal/MetalEngine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace shell {

brenit::Params readParams(const Instance& inst, double time) {
    brenit::Params params;
    for (const Control& c : controls) {
        if (c.real != nullptr) {
            double value = 0.0;
            check(parameter->paramGetValueAtTime(inst.at(c.name), time, &value));
            params.*c.real = static_cast<float>(value);
        } else if (c.whole != nullptr) {
            int value = 0;
            check(parameter->paramGetValueAtTime(inst.at(c.name), time, &value));
            params.*c.whole = value;
        }
    }
    params.grainFrame = brenit::frameSeed(time);
    const int space = params.space;
    if (static_cast<unsigned>(space) > unsigned{brenit::encodingAuto}) throw StatusError{kOfxStatErrValue};
    params = brenit::sanitize(params);
    params.space = space; // Auto survives until the render settles it
    return params;
}

namespace {

// One image fetched from a clip for the length of a render.
class Lease {
public:
    OfxPropertySetHandle handle = nullptr;
    brenit::Image image;
    brenit::Rect pixelRod;
    bool hasPixelRod = false;

    Lease() = default;
    Lease(OfxImageClipHandle clip, double time) {
        if (clip == nullptr) return;
        OfxPropertySetHandle fetched = nullptr;
        const OfxStatus status = effect->clipGetImage(clip, time, nullptr, &fetched);
        if (status == kOfxStatFailed) return;
        check(status);
        if (fetched == nullptr) throw StatusError{kOfxStatErrBadHandle};
        handle = fetched;
        try {
            inspect(clip);
        } catch (...) {
            effect->clipReleaseImage(handle);
            throw;
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (handle != nullptr) effect->clipReleaseImage(handle);
    }

private:
    void inspect(OfxImageClipHandle clip) {
        if (getStr(handle, kOfxImageEffectPropPixelDepth, "") != kOfxBitDepthFloat)
            throw StatusError{kOfxStatErrImageFormat};
        const std::string components = getStr(handle, kOfxImageEffectPropComponents, "");
        if (components == kOfxImageComponentRGBA)
            image.components = 4;
        else if (components == kOfxImageComponentAlpha)
            image.components = 1;
        else
            throw StatusError{kOfxStatErrImageFormat};
        std::string field = getStr(handle, kOfxImagePropField, kOfxImageFieldNone);
        if (field.empty()) {
            OfxPropertySetHandle clipProps = nullptr;
            check(effect->clipGetPropertySet(clip, &clipProps));
            field = getStr(clipProps, kOfxImageClipPropFieldOrder, "");
        }
        if (field != kOfxImageFieldNone)
            throw std::runtime_error("Deinterlace the source before processing; fielded frames are unsupported");
        void* data = nullptr;
        prop->propGetPointer(handle, kOfxImagePropData, 0, &data);
        int rowBytes = 0;
        prop->propGetInt(handle, kOfxImagePropRowBytes, 0, &rowBytes);
        image.data = static_cast<float*>(data);
        image.rowBytes = rowBytes;
        int b[4] = {0, 0, 0, 0};
        check(prop->propGetIntN(handle, kOfxImagePropBounds, 4, b));
        const std::int64_t width = std::int64_t{b[2]} - b[0], height = std::int64_t{b[3]} - b[1];
        if (b[0] < -1000000 || b[2] > 1000000 || b[1] < -1000000 || b[3] > 1000000 || width < 1 ||
            width > brenit::maxFrameExtent || height < 1 || height > brenit::maxFrameExtent)
            throw StatusError{kOfxStatErrValue};
        image.bounds = {b[0], b[1], b[2], b[3]};
        brenit::validate(image);
        readPixelRod();
    }

    void readPixelRod() {
        int r[4] = {0, 0, 0, 0};
        const OfxStatus status = prop->propGetIntN(handle, kOfxImagePropRegionOfDefinition, 4, r);
        if (status == kOfxStatErrUnknown || status == kOfxStatErrUnsupported) return;
        if (status == kOfxStatErrBadIndex || status == kOfxStatErrValue)
            throw std::runtime_error("Malformed image pixel region of definition: four integers required");
        check(status);
        for (const int v : r)
            if (v < -1000000 || v > 1000000)
                throw std::runtime_error("Image pixel region of definition exceeds supported coordinates");
        if (r[0] >= r[2] || r[1] >= r[3])
            throw std::runtime_error("Image pixel region of definition is empty or reversed");
        pixelRod = {r[0], r[1], r[2], r[3]};
        hasPixelRod = true;
    }
};

bool aborted(OfxImageEffectHandle handle) { return effect->abort(handle) != 0; }

brenit::Rect renderWindow(OfxPropertySetHandle inArgs) {
    int w[4] = {0, 0, 0, 0};
    check(prop->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, w));
    if (w[0] > w[2] || w[1] > w[3]) throw StatusError{kOfxStatErrValue};
    return {w[0], w[1], w[2], w[3]};
}

void clearOutput(const brenit::Image& output, brenit::Rect window) {
    const brenit::Rect area = brenit::intersection(window, output.bounds);
    if (brenit::isEmpty(area)) return; // a window beside the output has no rows to clear
    for (int y = area.y1; y < area.y2; ++y)
        std::memset(brenit::pixelAddress(output, area.x1, y), 0, std::size_t(area.x2 - area.x1) * 16);
}

// Snaps values within float noise of an integer onto it before the frame edges
// are rounded outward, so 1920.0000001 stays 1920. Far from the origin a host
// that scaled in single precision is off by a few float steps of the
// coordinate, so the tolerance grows with it there.
double snap(double v) {
    const double r = std::round(v);
    const double magnitude = std::max(std::fabs(v), 1.0);
    const double tolerance =
        std::max(std::min(magnitude * std::ldexp(1.0, -21), 0.001), magnitude * std::ldexp(1.0, -22));
    return std::fabs(v - r) <= tolerance ? r : v;
}

brenit::Rect frameOf(const Instance& inst, const Lease& source, double time, double scaleX, double scaleY,
                     double aspect) {
    if (source.hasPixelRod) return source.pixelRod;
    OfxRectD rod{};
    check(effect->clipGetRegionOfDefinition(inst.sourceClip, time, &rod));
    if (!std::isfinite(rod.x1) || !std::isfinite(rod.y1) || !std::isfinite(rod.x2) || !std::isfinite(rod.y2))
        throw StatusError{kOfxStatErrValue};
    const auto horizontal = [&](double x) { return x * scaleX / aspect; };
    const auto vertical = [&](double y) { return y * scaleY; };
    const double edges[4] = {std::floor(snap(horizontal(rod.x1))), std::floor(snap(vertical(rod.y1))),
                             std::ceil(snap(horizontal(rod.x2))), std::ceil(snap(vertical(rod.y2)))};
    for (const double e : edges)
        if (!std::isfinite(e) || e < -1000000.0 || e > 1000000.0) throw StatusError{kOfxStatErrValue};
    return {int(edges[0]), int(edges[1]), int(edges[2]), int(edges[3])};
}

// The host's value in double precision (frame edges are computed from it), once
// checked to stay positive and finite in the engine's single precision.
double positiveScale(OfxPropertySetHandle set, const char* name, int index) {
    double value = 1.0;
    if (set == nullptr || prop->propGetDouble(set, name, index, &value) != kOfxStatOK) value = 1.0;
    const float narrowed = static_cast<float>(value);
    if (!std::isfinite(narrowed) || !(narrowed > 0.0f)) throw StatusError{kOfxStatErrValue};
    return value;
}

int premultiplied(const Instance& inst, const Lease& source) {
    OfxPropertySetHandle clipProps = nullptr;
    check(effect->clipGetPropertySet(inst.sourceClip, &clipProps));
    std::string state = getStr(clipProps, kOfxImageEffectPropPreMultiplication, kOfxImageOpaque);
    state = getStr(source.handle, kOfxImageEffectPropPreMultiplication, state);
    return state == kOfxImagePreMultiplied ? 1 : 0;
}

} // namespace

void render(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs) {
    if (aborted(handle)) return;
    const Instance& inst = instance(handle);
    const double time = timeOf(inArgs);
    if (!std::isfinite(time)) throw StatusError{kOfxStatErrValue};
    brenit::Params params = readParams(inst, time);

    const Lease source(inst.sourceClip, time);
    const Lease output(inst.outputClip, time);
    if (output.handle == nullptr) throw StatusError{kOfxStatFailed};
    if (output.image.components != 4 || (source.handle != nullptr && source.image.components != 4))
        throw StatusError{kOfxStatErrImageFormat};
    int metal = 0;
    if (prop->propGetInt(inArgs, kOfxImageEffectPropMetalEnabled, 0, &metal) != kOfxStatOK) metal = 0;

    if (source.handle == nullptr) {
        if (metal != 0) throw StatusError{kOfxStatFailed};
        clearOutput(output.image, renderWindow(inArgs));
        clearRenderError(handle);
        return;
    }
    if (params.space == brenit::encodingAuto) {
        if (brenit::isIdentity(params)) {
            params.space = brenit::encodingRec709;
        } else {
            const TimelineEncoding lookup = timelineEncodingState(inst);
            if (lookup.encoding < 0) throw std::runtime_error("Auto from host: " + lookup.text);
            params.space = lookup.encoding;
        }
    }
    std::unique_ptr<Lease> matte;
    if (inst.maskClip != nullptr) {
        OfxPropertySetHandle maskProps = nullptr;
        check(effect->clipGetPropertySet(inst.maskClip, &maskProps));
        int isConnected = 0;
        if (prop->propGetInt(maskProps, kOfxImageClipPropConnected, 0, &isConnected) != kOfxStatOK) isConnected = 0;
        if (isConnected != 0) {
            matte = std::make_unique<Lease>(inst.maskClip, time);
            if (matte->handle == nullptr) throw StatusError{kOfxStatFailed};
        }
    }
    params.premult = premultiplied(inst, source);
    const brenit::Rect window = renderWindow(inArgs);
    const double scaleX = positiveScale(inArgs, kOfxImageEffectPropRenderScale, 0);
    const double scaleY = positiveScale(inArgs, kOfxImageEffectPropRenderScale, 1);
    const double aspect = positiveScale(source.handle, kOfxImagePropPixelAspectRatio, 0);
    const brenit::Geometry geometry{frameOf(inst, source, time, scaleX, scaleY, aspect), float(scaleX), float(scaleY),
                                    float(aspect)};
    if (aborted(handle)) return;
    if (brenit::isEmpty(brenit::intersection(window, output.image.bounds))) return;
    if (metal != 0) throw StatusError{kOfxStatErrUnsupported};
    int processing = 0;
    check(parameter->paramGetValueAtTime(inst.at("processing"), time, &processing));
    if (static_cast<unsigned>(processing) > unsigned{brenit::processingMetal}) throw StatusError{kOfxStatErrValue};

    const brenit::Abort abort = [handle] { return effect->abort(handle) != 0; };
    const brenit::Image* matteImage = matte ? &matte->image : nullptr;
    if (processing == brenit::processingCpu) {
        brenit::renderCPU(source.image, output.image, matteImage, window, geometry, params, abort);
    } else if (processing == brenit::processingAuto && !brenit::metalAvailable()) {
        // Without a device the bridge could only fail after its own grain preparation.
        brenit::renderCPU(source.image, output.image, matteImage, window, geometry, params, abort);
    } else if (processing == brenit::processingAuto) {
        try {
            brenit::renderMetalCPU(source.image, output.image, matteImage, window, geometry, params, abort);
        } catch (const std::exception&) {
            brenit::renderCPU(source.image, output.image, matteImage, window, geometry, params, abort);
        }
    } else {
        brenit::renderMetalCPU(source.image, output.image, matteImage, window, geometry, params, abort);
    }
    clearRenderError(handle);
    matte.reset();
}

} // namespace shell
