// Opening bundles, the host record with its suites, the message suite and the
// leak reports.
#include "host/Internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace brenit::host {

namespace {

Host* activeHost = nullptr; // receives messages sent without a handle

const void* fetchSuiteEntry(OfxPropertySetHandle hostProps, const char* name, int version) {
    PropertySet* set = propertySet(hostProps);
    if (set == nullptr || set->host() == nullptr || name == nullptr) return nullptr;
    return set->host()->fetchSuite(name, version);
}

// ------------------------------------------------------------ message suite

std::string format(const char* text, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, text, copy);
    va_end(copy);
    if (n <= 0) return "";
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), text, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Instance* instanceOf(const void* handle) {
    return dynamic_cast<Instance*>(effectOf(static_cast<OfxImageEffectHandle>(const_cast<void*>(handle))));
}

OfxStatus post(Message::Kind kind, void* handle, const char* type, const char* id, const char* text, va_list args) {
    return guarded([&]() -> OfxStatus {
        Effect* effect = effectOf(static_cast<OfxImageEffectHandle>(handle));
        if (handle != nullptr && effect == nullptr) return kOfxStatErrBadHandle;
        if (text == nullptr) return kOfxStatErrValue;
        Host* host = effect != nullptr ? &effect->host() : activeHost;
        Message message{kind, handle, type != nullptr ? type : "", id != nullptr ? id : "", format(text, args)};
        if (kind == Message::Kind::Persistent) {
            Instance* instance = instanceOf(handle);
            if (instance == nullptr) return kOfxStatErrBadHandle;
            instance->notePersistent(message);
        }
        if (host != nullptr) host->noteMessage(message);
        if (kind == Message::Kind::Message && type != nullptr && std::strcmp(type, kOfxMessageQuestion) == 0)
            return host != nullptr ? host->questionReply : kOfxStatReplyYes;
        return kOfxStatOK;
    });
}

OfxStatus message(void* handle, const char* type, const char* id, const char* text, ...) {
    va_list args;
    va_start(args, text);
    const OfxStatus status = post(Message::Kind::Message, handle, type, id, text, args);
    va_end(args);
    return status;
}

OfxStatus setPersistentMessage(void* handle, const char* type, const char* id, const char* text, ...) {
    va_list args;
    va_start(args, text);
    const OfxStatus status = post(Message::Kind::Persistent, handle, type, id, text, args);
    va_end(args);
    return status;
}

OfxStatus clearPersistentMessage(void* handle) {
    return guarded([&]() -> OfxStatus {
        Instance* instance = instanceOf(handle);
        if (instance == nullptr) return kOfxStatErrBadHandle;
        instance->notePersistent(std::nullopt);
        instance->host().noteMessage(Message{Message::Kind::Clear, handle, "", "", ""});
        return kOfxStatOK;
    });
}

} // namespace

OfxMessageSuiteV2 makeMessageSuite() {
    return OfxMessageSuiteV2{message, setPersistentMessage, clearPersistentMessage};
}

const char* contextToken(Context context) {
    return context == Context::Filter ? kOfxImageEffectContextFilter : kOfxImageEffectContextGeneral;
}

void presentHost(PropertySet& set) {
    set.setString(kOfxPropType, kOfxTypeImageEffectHost);
    set.setString(kOfxPropName, "uk.brenit.testhost");
    set.setString(kOfxPropLabel, "Brenit test host");
    set.setInts(kOfxPropVersion, {1, 5, 0});
    set.setString(kOfxPropVersionLabel, "1.5");
    set.setInt("OfxImageEffectHostPropIsBackground", 0);
    set.setInt("OfxImageEffectPropSupportsOverlays", 0);
    set.setInt(kOfxImageEffectPropSupportsMultiResolution, 1);
    set.setInt(kOfxImageEffectPropSupportsTiles, 1);
    set.setInt(kOfxImageEffectPropTemporalClipAccess, 1);
    set.setStrings(kOfxImageEffectPropSupportedComponents, {kOfxImageComponentRGBA, kOfxImageComponentAlpha});
    set.setStrings(kOfxImageEffectPropSupportedContexts, {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral});
    set.setStrings(kOfxImageEffectPropSupportedPixelDepths, {kOfxBitDepthFloat});
    set.setInt(kOfxImageEffectPropSupportsMultipleClipDepths, 0);
    set.setInt(kOfxImageEffectPropSupportsMultipleClipPARs, 0);
    set.setInt("OfxImageEffectPropSetableFrameRate", 0);
    set.setInt("OfxImageEffectPropSetableFielding", 0);
    set.setInt("OfxParamHostPropSupportsCustomAnimation", 0);
    set.setInt("OfxParamHostPropSupportsStringAnimation", 0);
    set.setInt("OfxParamHostPropSupportsChoiceAnimation", 0);
    set.setInt("OfxParamHostPropSupportsBooleanAnimation", 0);
    set.setInt("OfxParamHostPropSupportsCustomInteract", 0);
    set.setInt("OfxParamHostPropMaxParameters", -1);
    set.setInt("OfxParamHostPropMaxPages", 0);
    set.setInts("OfxParamHostPropPageRowColumnCount", {0, 0});
    set.markDefaults();
}

// --------------------------------------------------------------------- leaks

namespace {

std::vector<std::string>& leakLog() {
    static auto* log = new std::vector<std::string>();
    return *log;
}

} // namespace

void reportLeaks(const std::string& subject, const std::vector<std::string>& held) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    for (const std::string& line : held) leakLog().push_back(subject + " with " + line);
}

std::vector<std::string> leakReports() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return leakLog();
}

std::vector<std::string> takeLeakReports() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    std::vector<std::string> taken;
    taken.swap(leakLog());
    return taken;
}

// ---------------------------------------------------------------------- Host

Host::Host()
    : props_(this), record_{props_.handle(), fetchSuiteEntry}, propertySuite_(makePropertySuite()),
      effectSuite_(makeEffectSuite()), parameterSuite_(makeParameterSuite()),
      messageSuite_(makeMessageSuite()), messageSuiteV1_{messageSuite_.message} {
    presentHost(props_);
    activeHost = this;
}

Host::~Host() {
    plugins_.clear();
    if (activeHost == this) activeHost = nullptr;
}

namespace {

struct Entry {
    int (*count)();
    OfxPlugin* (*get)(int);
};

Entry openBundle(const std::string& path) {
    void* library = openLibrary(path);
    Entry entry{reinterpret_cast<int (*)()>(librarySymbol(library, "OfxGetNumberOfPlugins")),
                reinterpret_cast<OfxPlugin* (*)(int)>(librarySymbol(library, "OfxGetPlugin"))};
    if (entry.count == nullptr || entry.get == nullptr) {
        closeLibrary(library);
        throw std::runtime_error(path + " does not export OfxGetNumberOfPlugins and OfxGetPlugin");
    }
    return entry;
}

} // namespace

int Host::pluginCount(const std::string& path) { return openBundle(path).count(); }

Plugin& Host::open(const std::string& path, int index) {
    const Entry entry = openBundle(path);
    const int count = entry.count();
    if (index < 0 || index >= count)
        throw std::runtime_error(path + " has " + std::to_string(count) + " plug-ins, not index " +
                                 std::to_string(index));
    const OfxPlugin* record = entry.get(index);
    if (record == nullptr) throw std::runtime_error(path + " returned no plug-in record");
    if (record->pluginApi == nullptr || std::strcmp(record->pluginApi, kOfxImageEffectPluginApi) != 0 ||
        record->apiVersion != kOfxImageEffectPluginApiVersion)
        throw std::runtime_error(path + " is not an image-effect plug-in of API version 1");
    if (record->setHost == nullptr || record->mainEntry == nullptr)
        throw std::runtime_error(path + " lacks setHost or mainEntry");
    plugins_.push_back(std::make_unique<Plugin>(*this, record, path));
    return *plugins_.back();
}

Plugin& Host::attach(const OfxPlugin& record, const std::string& path) {
    plugins_.push_back(std::make_unique<Plugin>(*this, &record, path));
    return *plugins_.back();
}

Plugin& Host::load(const std::string& path, int index) {
    Plugin& plugin = open(path, index);
    plugin.setHost();
    const OfxStatus status = plugin.load();
    if (status != kOfxStatOK) throw std::runtime_error("load action failed with status " + std::to_string(status));
    return plugin;
}

Host& Host::setColourManagement(const std::string& style, const std::vector<std::string>& configs) {
    props_.setString(kOfxImageEffectPropColourManagementStyle, style);
    props_.setStrings(kOfxImageEffectPropColourManagementAvailableConfigs, configs);
    return *this;
}

Host& Host::clearColourManagement() {
    props_.erase(kOfxImageEffectPropColourManagementStyle);
    props_.erase(kOfxImageEffectPropColourManagementAvailableConfigs);
    return *this;
}

void Host::provideSuite(const std::string& name, int version, bool provided) { provided_[{name, version}] = provided; }

const void* Host::fetchSuite(const char* name, int version) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    suiteRequests_.emplace_back(name, version);
    if (const auto found = provided_.find({name, version}); found != provided_.end() && !found->second) return nullptr;
    const std::string suite = name;
    if (suite == kOfxPropertySuite && version == 1) return &propertySuite_;
    if (suite == kOfxImageEffectSuite && version == 1) return &effectSuite_;
    if (suite == kOfxParameterSuite && version == 1) return &parameterSuite_;
    if (suite == kOfxMessageSuite && version == 2) return &messageSuite_;
    if (suite == kOfxMessageSuite && version == 1) return &messageSuiteV1_;
    return nullptr;
}

void Host::clearPropertyFailures() {
    failWrites_.clear();
    failReads_.clear();
}

std::optional<OfxStatus> Host::writeFailure(const std::string& name) const {
    if (const auto found = failWrites_.find(name); found != failWrites_.end()) return found->second;
    return std::nullopt;
}

std::optional<OfxStatus> Host::readFailure(const std::string& name) const {
    if (const auto found = failReads_.find(name); found != failReads_.end()) return found->second;
    return std::nullopt;
}

void Host::failSuiteCall(const std::string& function, OfxStatus status, const std::string& name) {
    failCalls_[{function, name}] = status;
}

OfxStatus Host::suiteFailure(const std::string& function, const std::string& name) const {
    if (const auto found = failCalls_.find({function, name}); found != failCalls_.end()) return found->second;
    if (const auto found = failCalls_.find({function, ""}); found != failCalls_.end()) return found->second;
    return kOfxStatOK;
}

std::vector<Message> Host::messages() const {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return messages_;
}

std::vector<ActionRecord> Host::actions() const {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return actions_;
}

void Host::clearLogs() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    messages_.clear();
    actions_.clear();
    suiteRequests_.clear();
}

void Host::noteMessage(Message message) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    messages_.push_back(std::move(message));
}

void Host::noteAction(ActionRecord record) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    actions_.push_back(std::move(record));
}

} // namespace brenit::host
