// Colour configs through OpenColorIO.
#include "tools/Tool.h"

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cstring>

namespace OCIO = OCIO_NAMESPACE;

namespace brenit::render {

namespace {

std::string text(const char* value) { return value != nullptr ? value : ""; }

class Applied : public Conversion {
public:
    explicit Applied(OCIO::ConstProcessorRcPtr processor) : cpu_(processor->getDefaultCPUProcessor()) {}
    void apply(float* pixels, long count, int channels) const override {
        OCIO::PackedImageDesc image(pixels, count, 1, channels);
        cpu_->apply(image);
    }

private:
    OCIO::ConstCPUProcessorRcPtr cpu_;
};

class Config : public ColourConfig {
public:
    Config(const std::string& path, OCIO::ConstConfigRcPtr config) : path_(path), config_(std::move(config)) {}

    std::string find(const std::string& name) const override {
        if (name.empty()) return "";
        const OCIO::ConstColorSpaceRcPtr space = config_->getColorSpace(name.c_str());
        return space ? space->getName() : "";
    }
    std::string byFileRules(const std::string& path) const override {
        return find(text(config_->getColorSpaceFromFilepath(path.c_str()))); // a rule may name a role
    }
    std::vector<std::string> names() const override {
        std::vector<std::string> all;
        for (int i = 0; i < config_->getNumColorSpaces(); ++i) {
            const char* name = config_->getColorSpaceNameByIndex(i);
            all.push_back(name);
            const OCIO::ConstColorSpaceRcPtr space = config_->getColorSpace(name);
            for (std::size_t a = 0; space && a < space->getNumAliases(); ++a) all.push_back(space->getAlias(a));
        }
        for (int i = 0; i < config_->getNumRoles(); ++i) all.push_back(config_->getRoleName(i));
        return all;
    }
    bool sceneLinear(const std::string& space) const override {
        const OCIO::ConstColorSpaceRcPtr found = config_->getColorSpace(space.c_str());
        if (!found || found->isData()) return false;
        if (text(found->getEncoding()) == "scene-linear") return true;
        return text(found->getEncoding()).empty() && find(OCIO::ROLE_SCENE_LINEAR) == found->getName();
    }
    std::vector<std::string> displays() const override {
        std::vector<std::string> all;
        for (int i = 0; i < config_->getNumDisplays(); ++i) all.push_back(config_->getDisplay(i));
        return all;
    }
    std::vector<std::string> views(const std::string& display) const override {
        std::vector<std::string> all;
        for (int i = 0; i < config_->getNumViews(display.c_str()); ++i)
            all.push_back(config_->getView(display.c_str(), i));
        return all;
    }
    std::string defaultDisplay() const override { return text(config_->getDefaultDisplay()); }
    std::string defaultView(const std::string& display) const override {
        return text(config_->getDefaultView(display.c_str()));
    }
    std::string displayColourspace(const std::string& display, const std::string& view) const override {
        return text(config_->getDisplayViewColorSpaceName(display.c_str(), view.c_str()));
    }
    std::shared_ptr<const Conversion> conversion(const std::string& from, const std::string& to) const override {
        if (find(from) == find(to)) return nullptr;
        return processor(from + " to " + to, [&] { return config_->getProcessor(from.c_str(), to.c_str()); });
    }
    std::shared_ptr<const Conversion> toDisplay(const std::string& from, const std::string& display,
                                                const std::string& view) const override {
        return processor(from + " to " + display + " / " + view, [&] {
            OCIO::DisplayViewTransformRcPtr transform = OCIO::DisplayViewTransform::Create();
            transform->setSrc(from.c_str());
            transform->setDisplay(display.c_str());
            transform->setView(view.c_str());
            return config_->getProcessor(transform);
        });
    }

private:
    template <typename Make>
    std::shared_ptr<const Conversion> processor(const std::string& what, const Make& make) const {
        try {
            OCIO::ConstProcessorRcPtr made = make();
            if (made->isNoOp()) return nullptr;
            return std::make_shared<Applied>(made);
        } catch (const OCIO::Exception& e) {
            throw Failure("the colour config " + path_ + " cannot convert " + what + ": " + e.what());
        }
    }

    std::string path_;
    OCIO::ConstConfigRcPtr config_;
};

} // namespace

std::unique_ptr<ColourConfig> loadColourConfig(const std::string& path) {
    try {
        OCIO::SetLoggingLevel(OCIO::LOGGING_LEVEL_NONE);
        OCIO::ConstConfigRcPtr config = OCIO::Config::CreateFromFile(path.c_str());
        config->validate();
        return std::make_unique<Config>(path, config);
    } catch (const OCIO::Exception& e) {
        std::string reason = e.what();
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        throw Failure("cannot load the colour config " + path + ": " + reason);
    }
}

} // namespace brenit::render
