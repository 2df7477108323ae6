// In-memory images, clips and the image-effect suite.
#include "host/Internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace brenit::host {

namespace {

constexpr unsigned char guardByte = 0xA5;

// Image property sets handed out and not yet released, with their clip.
std::unordered_map<PropertySet*, Clip*>& leases() {
    static auto* live = new std::unordered_map<PropertySet*, Clip*>();
    return *live;
}

const char* componentsToken(int components) {
    switch (components) {
    case 1:
        return kOfxImageComponentAlpha;
    case 3:
        return kOfxImageComponentRGB;
    default:
        return kOfxImageComponentRGBA;
    }
}

} // namespace

// --------------------------------------------------------------------- Image

Image::Image(OfxRectI bounds, int components, int rowBytes)
    : bounds_(bounds), components_(components), rowBytes_(rowBytes) {
    if (components < 1) throw std::invalid_argument("image needs at least one component");
    const long long width = std::max(0LL, static_cast<long long>(bounds.x2) - bounds.x1);
    const long long height = std::max(0LL, static_cast<long long>(bounds.y2) - bounds.y1);
    const long long packed = width * components * static_cast<long long>(sizeof(float));
    if (rowBytes_ == 0) rowBytes_ = static_cast<int>(packed);
    if (std::llabs(rowBytes_) < packed) throw std::invalid_argument("row bytes shorter than a row of pixels");
    storage_.assign(static_cast<std::size_t>(height * std::llabs(rowBytes_)), guardByte);
    for (long long row = 0; row < height; ++row)
        std::memset(storage_.data() + rowOffset(static_cast<int>(row)), 0, static_cast<std::size_t>(packed));
    data_ = storage_.empty() ? nullptr : storage_.data() + rowOffset(0);
}

std::size_t Image::packedBytes() const {
    return static_cast<std::size_t>(std::max(0, bounds_.x2 - bounds_.x1)) * components_ * sizeof(float);
}

std::size_t Image::rowOffset(int row) const {
    const std::size_t stride = static_cast<std::size_t>(std::abs(rowBytes_));
    const int height = bounds_.y2 - bounds_.y1;
    return rowBytes_ >= 0 ? row * stride : static_cast<std::size_t>(height - 1 - row) * stride;
}

float* Image::pixel(int x, int y) {
    if (x < bounds_.x1 || x >= bounds_.x2 || y < bounds_.y1 || y >= bounds_.y2) return nullptr;
    return reinterpret_cast<float*>(storage_.data() + rowOffset(y - bounds_.y1)) +
           static_cast<std::size_t>(x - bounds_.x1) * components_;
}

const float* Image::pixel(int x, int y) const { return const_cast<Image*>(this)->pixel(x, y); }

void Image::fill(const std::function<std::array<float, 4>(int x, int y)>& value) {
    for (int y = bounds_.y1; y < bounds_.y2; ++y)
        for (int x = bounds_.x1; x < bounds_.x2; ++x) {
            const std::array<float, 4> v = value(x, y);
            float* p = pixel(x, y);
            if (components_ == 1)
                p[0] = v[3];
            else
                for (int c = 0; c < components_ && c < 4; ++c) p[c] = v[c];
        }
}

void Image::fill(const std::array<float, 4>& value) {
    fill([&value](int, int) { return value; });
}

bool Image::paddingIntact() const {
    const std::size_t stride = static_cast<std::size_t>(std::abs(rowBytes_));
    const std::size_t packed = packedBytes();
    for (int row = 0; row < bounds_.y2 - bounds_.y1; ++row)
        for (std::size_t b = packed; b < stride; ++b)
            if (storage_[rowOffset(row) + b] != guardByte) return false;
    return true;
}

// ---------------------------------------------------------------------- Clip

void presentClip(PropertySet& set, const std::string& name) {
    set.setString(kOfxPropType, kOfxTypeClip);
    set.setString(kOfxPropName, name);
    set.setString(kOfxPropLabel, name);
    set.setStrings(kOfxImageEffectPropSupportedComponents, {});
    set.setInt(kOfxImageEffectPropTemporalClipAccess, 0);
    set.setInt(kOfxImageClipPropOptional, 0);
    set.setInt(kOfxImageClipPropIsMask, 0);
    set.setInt(kOfxImageEffectPropSupportsTiles, 1);
    set.markDefaults();
}

Clip::Clip(Effect& effect, const std::string& name)
    : Object(Kind::Clip), effect_(effect), name_(name), props_(&effect.host()) {
    presentClip(props_, name);
}

Clip::~Clip() { releaseLeases(*this); }

OfxImageClipHandle Clip::handle() const {
    return reinterpret_cast<OfxImageClipHandle>(const_cast<Object*>(static_cast<const Object*>(this)));
}

bool Clip::connected() const {
    const PropertySet::Prop* prop = props_.find(kOfxImageClipPropConnected);
    return prop != nullptr && prop->type == PropType::Int && !prop->ints.empty() && prop->ints[0] != 0;
}

Clip& Clip::setConnected(bool connected) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    props_.setInt(kOfxImageClipPropConnected, connected ? 1 : 0);
    return *this;
}

Clip& Clip::setColourspace(const std::string& colourspace) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    props_.setString(kOfxImageClipPropColourspace, colourspace);
    return *this;
}

Clip& Clip::setPremultiplication(const std::string& token) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    props_.setString(kOfxImageEffectPropPreMultiplication, token);
    return *this;
}

Clip& Clip::setFieldOrder(const std::string& token) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    props_.setString(kOfxImageClipPropFieldOrder, token);
    return *this;
}

Clip& Clip::setPixelAspect(double aspect) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    props_.setDouble(kOfxImagePropPixelAspectRatio, aspect);
    return *this;
}

Clip& Clip::setRegionOfDefinition(OfxRectD rod) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    rod_ = rod;
    rodStatus_ = kOfxStatOK;
    return *this;
}

Clip& Clip::failRegionOfDefinition(OfxStatus status) {
    rodStatus_ = status;
    return *this;
}

OfxStatus Clip::regionOfDefinition(double time, OfxRectD& rod) const {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    if (rodStatus_ != kOfxStatOK) return rodStatus_;
    if (rod_) {
        rod = *rod_;
        return kOfxStatOK;
    }
    rod = OfxRectD{0.0, 0.0, 0.0, 0.0};
    if (const std::shared_ptr<Image> image = this->image(time)) {
        const OfxRectI b = image->bounds();
        rod = OfxRectD{double(b.x1), double(b.y1), double(b.x2), double(b.y2)};
    }
    return kOfxStatOK;
}

std::shared_ptr<Image> Clip::setImage(double time, std::shared_ptr<Image> image) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    images_[time] = image;
    return image;
}

std::shared_ptr<Image> Clip::setImage(double time, Image image) {
    return setImage(time, std::make_shared<Image>(std::move(image)));
}

std::shared_ptr<Image> Clip::setImage(Image image) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    anyTime_ = std::make_shared<Image>(std::move(image));
    return anyTime_;
}

std::shared_ptr<Image> Clip::image(double time) const {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    if (const auto found = images_.find(time); found != images_.end()) return found->second;
    return anyTime_;
}

void Clip::clearImages() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    images_.clear();
    anyTime_.reset();
}

Clip& Clip::failImages(OfxStatus status) {
    imageStatus_ = status;
    return *this;
}

std::optional<OfxRectD> Clip::lastRequestedRegion() const {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return lastRegion_;
}

OfxStatus Clip::fetch(double time, const OfxRectD* region, OfxPropertySetHandle* out) {
    lastRegion_ = region != nullptr ? std::optional<OfxRectD>(*region) : std::nullopt;
    if (imageStatus_ != kOfxStatOK) return imageStatus_;
    const std::shared_ptr<Image> image = this->image(time);
    if (!connected() || image == nullptr) return kOfxStatFailed;

    auto set = std::make_unique<PropertySet>(&effect_.host());
    const OfxRectI b = image->bounds();
    set->setString(kOfxPropType, kOfxTypeImage);
    set->setPointer(kOfxImagePropData, image->data());
    set->setInts(kOfxImagePropBounds, {b.x1, b.y1, b.x2, b.y2});
    set->setInt(kOfxImagePropRowBytes, image->rowBytes());
    set->setString(kOfxImageEffectPropComponents,
                   image->componentsToken.empty() ? componentsToken(image->components()) : image->componentsToken);
    set->setString(kOfxImageEffectPropPixelDepth, image->pixelDepth);
    std::string premult = kOfxImageOpaque;
    if (const PropertySet::Prop* clipPremult = props_.find(kOfxImageEffectPropPreMultiplication);
        clipPremult != nullptr && clipPremult->type == PropType::String && !clipPremult->strings.empty())
        premult = clipPremult->strings[0];
    set->setString(kOfxImageEffectPropPreMultiplication, image->premultiplication.value_or(premult));
    set->setString(kOfxImagePropField, image->field);
    set->setDouble(kOfxImagePropPixelAspectRatio, image->pixelAspect);
    set->setDoubles(kOfxImageEffectPropRenderScale, {1.0, 1.0});
    set->setString("OfxImagePropUniqueIdentifier", name_ + "@" + std::to_string(time));
    switch (image->rodMode) {
    case Image::Rod::Bounds:
        set->setInts(kOfxImagePropRegionOfDefinition, {b.x1, b.y1, b.x2, b.y2});
        break;
    case Image::Rod::Custom:
        set->setInts(kOfxImagePropRegionOfDefinition, {image->rod.x1, image->rod.y1, image->rod.x2, image->rod.y2});
        break;
    case Image::Rod::Unsupported:
        break;
    case Image::Rod::Malformed:
        set->setInts(kOfxImagePropRegionOfDefinition, {b.x1, b.y1});
        break;
    case Image::Rod::Fail:
        set->setInts(kOfxImagePropRegionOfDefinition, {b.x1, b.y1, b.x2, b.y2});
        set->failReads(kOfxImagePropRegionOfDefinition, image->rodStatus);
        break;
    }
    set->markDefaults();
    *out = set->handle();
    leases()[set.release()] = this;
    ++fetched_;
    return kOfxStatOK;
}

// ------------------------------------------------------- image-effect suite

namespace {

class Memory : public Object {
public:
    // owner: the effect the block was allocated for, null for none.
    Memory(std::size_t bytes, const Effect* owner) : Object(Kind::Memory), bytes_(bytes), owner_(owner) {
        // Aligned new, not std::aligned_alloc, which MinGW's C runtime lacks.
        data_ = static_cast<unsigned char*>(::operator new((bytes + 15) / 16 * 16 + 16, alignment));
        blocks().insert(this);
    }
    ~Memory() override {
        blocks().erase(this);
        ::operator delete(data_, alignment);
    }
    std::size_t bytes() const { return bytes_; }
    const Effect* owner() const { return owner_; }
    // Every block not yet freed.
    static std::unordered_set<Memory*>& blocks() {
        static auto* live = new std::unordered_set<Memory*>();
        return *live;
    }
    void* lock() {
        ++locks_;
        return data_;
    }
    bool unlock() {
        if (locks_ == 0) return false;
        --locks_;
        return true;
    }

private:
    static constexpr std::align_val_t alignment{16};
    unsigned char* data_;
    std::size_t bytes_;
    const Effect* owner_;
    int locks_ = 0;
};

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Frees the blocks that pass the test and describes them, or returns empty.
std::string reclaimBlocks(const std::function<bool(const Memory&)>& held) {
    std::vector<Memory*> found;
    std::size_t bytes = 0;
    for (Memory* block : Memory::blocks())
        if (held(*block)) {
            found.push_back(block);
            bytes += block->bytes();
        }
    for (Memory* block : found) delete block;
    if (found.empty()) return "";
    return plural(found.size(), "block", "blocks") + " of image memory (" + plural(bytes, "byte", "bytes") +
           ") not freed";
}

Host* hostOf(Effect* effect) { return effect == nullptr ? nullptr : &effect->host(); }

OfxStatus forced(Effect* effect, const char* function, const char* name = "") {
    Host* host = hostOf(effect);
    return host == nullptr ? kOfxStatOK : host->suiteFailure(function, name == nullptr ? "" : name);
}

OfxStatus getPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* props) {
    return guarded([&]() -> OfxStatus {
        Effect* effect = effectOf(h);
        if (effect == nullptr) return kOfxStatErrBadHandle;
        if (props == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = forced(effect, "getPropertySet"); s != kOfxStatOK) return s;
        *props = effect->properties().handle();
        return kOfxStatOK;
    });
}

OfxStatus getParamSet(OfxImageEffectHandle h, OfxParamSetHandle* params) {
    return guarded([&]() -> OfxStatus {
        Effect* effect = effectOf(h);
        if (effect == nullptr) return kOfxStatErrBadHandle;
        if (params == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = forced(effect, "getParamSet"); s != kOfxStatOK) return s;
        *params = effect->params().handle();
        return kOfxStatOK;
    });
}

OfxStatus clipDefine(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* props) {
    return guarded([&]() -> OfxStatus {
        Effect* effect = effectOf(h);
        if (effect == nullptr) return kOfxStatErrBadHandle;
        if (name == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = forced(effect, "clipDefine", name); s != kOfxStatOK) return s;
        if (!effect->isDescriptor()) return kOfxStatFailed;
        if (effect->findClip(name) != nullptr) return kOfxStatErrExists;
        Clip& clip = effect->defineClip(name);
        if (props != nullptr) *props = clip.properties().handle();
        return kOfxStatOK;
    });
}

OfxStatus clipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* clip,
                        OfxPropertySetHandle* props) {
    return guarded([&]() -> OfxStatus {
        Effect* effect = effectOf(h);
        if (effect == nullptr) return kOfxStatErrBadHandle;
        if (name == nullptr || clip == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = forced(effect, "clipGetHandle", name); s != kOfxStatOK) return s;
        Clip* found = effect->findClip(name);
        if (found == nullptr) return kOfxStatErrUnknown;
        *clip = found->handle();
        if (props != nullptr) *props = found->properties().handle();
        return kOfxStatOK;
    });
}

OfxStatus clipGetPropertySet(OfxImageClipHandle h, OfxPropertySetHandle* props) {
    return guarded([&]() -> OfxStatus {
        Clip* clip = clipOf(h);
        if (clip == nullptr) return kOfxStatErrBadHandle;
        if (props == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = forced(&clip->effect(), "clipGetPropertySet", clip->name().c_str()); s != kOfxStatOK)
            return s;
        *props = clip->properties().handle();
        return kOfxStatOK;
    });
}

OfxStatus clipGetImage(OfxImageClipHandle h, OfxTime time, const OfxRectD* region, OfxPropertySetHandle* image) {
    return guarded([&]() -> OfxStatus {
        Clip* clip = clipOf(h);
        if (clip == nullptr) return kOfxStatErrBadHandle;
        if (image == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = forced(&clip->effect(), "clipGetImage", clip->name().c_str()); s != kOfxStatOK)
            return s;
        return clip->fetch(time, region, image);
    });
}

OfxStatus clipReleaseImage(OfxPropertySetHandle h) {
    return guarded([&]() -> OfxStatus {
        PropertySet* set = propertySet(h);
        const auto found = set == nullptr ? leases().end() : leases().find(set);
        if (found == leases().end()) return kOfxStatErrBadHandle;
        found->second->noteRelease();
        leases().erase(found);
        delete set;
        return kOfxStatOK;
    });
}

OfxStatus clipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime time, OfxRectD* bounds) {
    return guarded([&]() -> OfxStatus {
        Clip* clip = clipOf(h);
        if (clip == nullptr) return kOfxStatErrBadHandle;
        if (bounds == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = forced(&clip->effect(), "clipGetRegionOfDefinition", clip->name().c_str());
            s != kOfxStatOK)
            return s;
        return clip->regionOfDefinition(time, *bounds);
    });
}

// Runs the test's callback, so it takes the lock only to find the instance.
int abortEffect(OfxImageEffectHandle h) {
    try {
        auto* instance = dynamic_cast<Instance*>(effectOf(h));
        return instance == nullptr ? 0 : instance->pollAbort();
    } catch (...) {
        return 1;
    }
}

OfxStatus imageMemoryAlloc(OfxImageEffectHandle h, size_t bytes, OfxImageMemoryHandle* memory) {
    return guarded([&]() -> OfxStatus {
        if (memory == nullptr) return kOfxStatErrValue;
        const Effect* owner = effectOf(h);
        if (h != nullptr && owner == nullptr) return kOfxStatErrBadHandle;
        auto* block = new Memory(bytes, owner);
        *memory = reinterpret_cast<OfxImageMemoryHandle>(static_cast<Object*>(block));
        return kOfxStatOK;
    });
}

OfxStatus imageMemoryFree(OfxImageMemoryHandle h) {
    return guarded([&]() -> OfxStatus {
        auto* block = as<Memory>(h, Object::Kind::Memory);
        if (block == nullptr) return kOfxStatErrBadHandle;
        delete block;
        return kOfxStatOK;
    });
}

OfxStatus imageMemoryLock(OfxImageMemoryHandle h, void** data) {
    return guarded([&]() -> OfxStatus {
        auto* block = as<Memory>(h, Object::Kind::Memory);
        if (block == nullptr) return kOfxStatErrBadHandle;
        if (data == nullptr) return kOfxStatErrValue;
        *data = block->lock();
        return kOfxStatOK;
    });
}

OfxStatus imageMemoryUnlock(OfxImageMemoryHandle h) {
    return guarded([&]() -> OfxStatus {
        auto* block = as<Memory>(h, Object::Kind::Memory);
        if (block == nullptr) return kOfxStatErrBadHandle;
        return block->unlock() ? kOfxStatOK : kOfxStatErrValue;
    });
}

} // namespace

void releaseLeases(const Clip& clip) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    for (auto it = leases().begin(); it != leases().end();) {
        if (it->second == &clip) {
            it->second->noteRelease();
            delete it->first;
            it = leases().erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> reclaimHandles(const Effect& effect) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    std::vector<std::string> held;
    for (const auto& clip : effect.clips())
        if (const int images = clip->imagesOutstanding(); images > 0) {
            held.push_back(plural(std::size_t(images), "image", "images") + " of clip " + clip->name() +
                           " not released");
            releaseLeases(*clip);
        }
    if (std::string memory = reclaimBlocks([&](const Memory& m) { return m.owner() == &effect; }); !memory.empty())
        held.push_back(std::move(memory));
    return held;
}

std::string reclaimMemory(const std::function<bool(const Effect* owner)>& ours) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return reclaimBlocks([&](const Memory& m) { return ours(m.owner()); });
}

OfxImageEffectSuiteV1 makeEffectSuite() {
    return OfxImageEffectSuiteV1{getPropertySet,     getParamSet,      clipDefine,       clipGetHandle,
                                 clipGetPropertySet, clipGetImage,     clipReleaseImage, clipGetRegionOfDefinition,
                                 abortEffect,        imageMemoryAlloc, imageMemoryFree,  imageMemoryLock,
                                 imageMemoryUnlock};
}

} // namespace brenit::host
