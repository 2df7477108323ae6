// Handle registry, typed property sets and the property suite.
#include "host/Internal.h"

#include <stdexcept>
#include <unordered_map>

namespace brenit::host {

namespace {

// Tracks which host objects are alive, keeps named, typed property lists, and exposes those lists
// through a table of C functions. Every Object enters the registry when built and leaves it when
// destroyed, both under hostMutex(), and lookup() turns a raw handle into an object only if the
// registry lists it with the kind asked for. Host code uses the PropertySet members, several of
// which throw on misuse. The suite functions go through write() and read(), which answer with
// status codes and apply stricter rules. Both paths meet in PropertySet::Prop, where slot() picks
// the vector that belongs to the element type.
std::unordered_map<const Object*, Object::Kind>& registry() {
    // Allocated once and never deleted, so objects with static lifetime can still erase themselves
    // during program exit, whatever the destruction order.
    static auto* objects = new std::unordered_map<const Object*, Object::Kind>();
    return *objects;
}

const char* typeName(PropType type) {
    switch (type) {
    case PropType::String:
        return "string";
    case PropType::Int:
        return "int";
    case PropType::Double:
        return "double";
    case PropType::Pointer:
        return "pointer";
    }
    return "?";
}

} // namespace

// Recursive so that a thread already holding it can build, look up or destroy an Object without
// deadlocking on itself. Like the registry, it is never destroyed, because destructors lock it.
std::recursive_mutex& hostMutex() {
    static auto* mutex = new std::recursive_mutex();
    return *mutex;
}

Object::Object(Kind kind) : kind_(kind) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    // The key is the address of the Object base, so handles must carry exactly that address for
    // lookup() to find them.
    registry()[this] = kind;
}

Object::~Object() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    registry().erase(this);
}

// Uses the handle only as a map key and never reads through it, so a null, unknown or already
// unregistered address gives null instead of a bad access. An object of another kind gives null as
// well.
Object* lookup(const void* handle, Object::Kind kind) {
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    const auto* object = static_cast<const Object*>(handle);
    const auto found = registry().find(object);
    if (found == registry().end() || found->second != kind) return nullptr;
    return const_cast<Object*>(object);
}

// -------------------------------------------------------------- PropertySet

int PropertySet::Prop::size() const {
    // Only the vector that matches type counts, and the other three are ignored. Code that changes
    // type therefore has to start from a fresh Prop, as create() does.
    switch (type) {
    case PropType::String:
        return static_cast<int>(strings.size());
    case PropType::Int:
        return static_cast<int>(ints.size());
    case PropType::Double:
        return static_cast<int>(doubles.size());
    case PropType::Pointer:
        return static_cast<int>(pointers.size());
    }
    return 0;
}

// New elements are value-initialised: empty strings, zeros or null pointers. Elements below n keep
// their values, which reset() has to work around.
void PropertySet::Prop::resize(int n) {
    switch (type) {
    case PropType::String:
        strings.resize(n);
        break;
    case PropType::Int:
        ints.resize(n);
        break;
    case PropType::Double:
        doubles.resize(n);
        break;
    case PropType::Pointer:
        pointers.resize(n);
        break;
    }
}

// host may be null; writeStatus() and readStatus() then consult only the set's own failure maps.
PropertySet::PropertySet(Host* host) : Object(Kind::PropertySet), host_(host) {}

OfxPropertySetHandle PropertySet::handle() const {
    // Converts to Object first, because lookup() casts the void pointer straight back to Object
    // and compares it with the registered base address.
    return reinterpret_cast<OfxPropertySetHandle>(const_cast<Object*>(static_cast<const Object*>(this)));
}

// The result points into props_, so don't hold it across a create() or erase(), which may move the
// elements.
const PropertySet::Prop* PropertySet::find(const std::string& name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &props_[found->second];
}

PropertySet::Prop* PropertySet::find(const std::string& name) {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &props_[found->second];
}

// Returns the property with its values intact when the type already matches. A different type
// replaces the whole Prop, so values, fixed and byPlugin all go back to their defaults: a String
// with two values re-created as Int has dimension 0. Its position in props_ stays the same either
// way.
PropertySet::Prop& PropertySet::create(const std::string& name, PropType type) {
    if (Prop* existing = find(name)) {
        if (existing->type != type) {
            *existing = Prop{};
            existing->name = name;
            existing->type = type;
        }
        return *existing;
    }
    // Taken before push_back, so the size is the slot the new element is about to occupy.
    index_[name] = props_.size();
    props_.push_back(Prop{});
    props_.back().name = name;
    props_.back().type = type;
    return props_.back();
}

// Removing an element shifts the later ones down, so every stored position after it goes stale and
// the index is rebuilt. Erasing slot 1 of 3 moves the last property from slot 2 to slot 1. An
// absent name changes nothing, and a default saved by markDefaults() survives the erase.
void PropertySet::erase(const std::string& name) {
    const auto found = index_.find(name);
    if (found == index_.end()) return;
    props_.erase(props_.begin() + static_cast<std::ptrdiff_t>(found->second));
    index_.clear();
    for (std::size_t i = 0; i < props_.size(); ++i) index_[props_[i].name] = i;
}

bool PropertySet::has(const std::string& name) const { return find(name) != nullptr; }

PropType PropertySet::type(const std::string& name) const {
    const Prop* prop = find(name);
    if (prop == nullptr) throw std::runtime_error("no property " + name);
    return prop->type;
}

// An absent property gives -1, while one that exists without values gives 0. Unlike type(), this
// doesn't throw.
int PropertySet::dimension(const std::string& name) const {
    const Prop* prop = find(name);
    return prop == nullptr ? -1 : prop->size();
}

// Checks existence, type and index in that order and throws on the first that fails. Once it
// returns, the vector for type holds an element at index, which is why the single-value getters
// can subscript without a check.
const PropertySet::Prop& PropertySet::need(const std::string& name, PropType type, int index) const {
    const Prop* prop = find(name);
    if (prop == nullptr) throw std::runtime_error("no property " + name);
    if (prop->type != type)
        throw std::runtime_error("property " + name + " is " + typeName(prop->type) + ", not " + typeName(type));
    if (index < 0 || index >= prop->size())
        throw std::runtime_error("property " + name + " has no index " + std::to_string(index));
    return *prop;
}

std::string PropertySet::getString(const std::string& name, int index) const {
    return need(name, PropType::String, index).strings[index];
}
int PropertySet::getInt(const std::string& name, int index) const {
    return need(name, PropType::Int, index).ints[index];
}
double PropertySet::getDouble(const std::string& name, int index) const {
    return need(name, PropType::Double, index).doubles[index];
}
void* PropertySet::getPointer(const std::string& name, int index) const {
    return need(name, PropType::Pointer, index).pointers[index];
}

std::vector<std::string> PropertySet::getStrings(const std::string& name) const {
    const Prop* prop = find(name);
    // need() is called here only to throw: its existence or type check must fail, so the index 0
    // is never reached and prop is valid below. An existing but empty list therefore returns an
    // empty vector rather than an error.
    if (prop == nullptr || prop->type != PropType::String) need(name, PropType::String, 0);
    return prop->strings;
}
std::vector<int> PropertySet::getInts(const std::string& name) const {
    const Prop* prop = find(name);
    if (prop == nullptr || prop->type != PropType::Int) need(name, PropType::Int, 0);
    return prop->ints;
}
std::vector<double> PropertySet::getDoubles(const std::string& name) const {
    const Prop* prop = find(name);
    if (prop == nullptr || prop->type != PropType::Double) need(name, PropType::Double, 0);
    return prop->doubles;
}

namespace {

// Maps an element type to its vector without looking at prop.type. Callers must have matched the
// two first, through create() or a propType() comparison, or they would fill a vector that size()
// ignores.
template <class T> std::vector<T>& slot(PropertySet::Prop& prop);
template <> std::vector<std::string>& slot(PropertySet::Prop& prop) { return prop.strings; }
template <> std::vector<int>& slot(PropertySet::Prop& prop) { return prop.ints; }
template <> std::vector<double>& slot(PropertySet::Prop& prop) { return prop.doubles; }
template <> std::vector<void*>& slot(PropertySet::Prop& prop) { return prop.pointers; }

// Extends the list as needed: writing index 2 of a new Int property gives 0, 0, value. The
// negative check comes before create(), so a rejected call neither adds nor retypes a property.
// Neither fixed nor the failure maps are consulted, as those bind only the suite functions.
template <class T> PropertySet& setOne(PropertySet& set, const std::string& name, PropType type, T value, int index) {
    if (index < 0) throw std::runtime_error("negative property index");
    PropertySet::Prop& prop = set.create(name, type);
    auto& values = slot<T>(prop);
    if (static_cast<int>(values.size()) <= index) values.resize(index + 1);
    values[index] = std::move(value);
    return set;
}

// Replaces the whole list, so the dimension becomes values.size(). An empty vector leaves the
// property in place with dimension 0.
template <class T>
PropertySet& setAll(PropertySet& set, const std::string& name, PropType type, const std::vector<T>& values) {
    slot<T>(set.create(name, type)) = values;
    return set;
}

} // namespace

PropertySet& PropertySet::setString(const std::string& name, const std::string& value, int index) {
    return setOne<std::string>(*this, name, PropType::String, value, index);
}
PropertySet& PropertySet::setInt(const std::string& name, int value, int index) {
    return setOne<int>(*this, name, PropType::Int, value, index);
}
PropertySet& PropertySet::setDouble(const std::string& name, double value, int index) {
    return setOne<double>(*this, name, PropType::Double, value, index);
}
PropertySet& PropertySet::setPointer(const std::string& name, void* value, int index) {
    return setOne<void*>(*this, name, PropType::Pointer, value, index);
}
PropertySet& PropertySet::setStrings(const std::string& name, const std::vector<std::string>& values) {
    return setAll(*this, name, PropType::String, values);
}
PropertySet& PropertySet::setInts(const std::string& name, const std::vector<int>& values) {
    return setAll(*this, name, PropType::Int, values);
}
PropertySet& PropertySet::setDoubles(const std::string& name, const std::vector<double>& values) {
    return setAll(*this, name, PropType::Double, values);
}

// Names come in creation order. Setting or retyping an existing property doesn't move it.
std::vector<std::string> PropertySet::names() const {
    std::vector<std::string> out;
    for (const Prop& prop : props_) out.push_back(prop.name);
    return out;
}

// Host setters leave the flag alone unless they change the type, which clears it. An absent
// property counts as not written.
bool PropertySet::writtenByPlugin(const std::string& name) const {
    const Prop* prop = find(name);
    return prop != nullptr && prop->byPlugin;
}

// Clears only the failures planned on this set. Those that the host answers for stay in force.
void PropertySet::clearFailures() {
    failWrites_.clear();
    failReads_.clear();
}

// An entry on this set decides alone, and the host is asked only when there is none.
OfxStatus PropertySet::writeStatus(const std::string& name) const {
    if (const auto found = failWrites_.find(name); found != failWrites_.end()) return found->second;
    if (host_ != nullptr)
        if (const auto status = host_->writeFailure(name)) return *status;
    return kOfxStatOK;
}

OfxStatus PropertySet::readStatus(const std::string& name) const {
    if (const auto found = failReads_.find(name); found != failReads_.end()) return found->second;
    if (host_ != nullptr)
        if (const auto status = host_->readFailure(name)) return *status;
    return kOfxStatOK;
}

// The log gains an entry per successful write, so a name repeats when it is written repeatedly,
// and the order of writes is kept.
void PropertySet::notePluginWrite(Prop& prop) {
    prop.byPlugin = true;
    pluginWrites_.push_back(prop.name);
}

// Replaces any earlier snapshot. Properties created afterwards have no default, and reset() blanks
// them instead.
void PropertySet::markDefaults() {
    defaults_.clear();
    for (const Prop& prop : props_) defaults_[prop.name] = prop;
}

// Restores the saved copy, including its dimension and fixed, if the type still matches. byPlugin
// describes what has happened since, so the current flag is carried over the assignment.
void PropertySet::reset(Prop& prop) {
    if (const auto found = defaults_.find(prop.name); found != defaults_.end() && found->second.type == prop.type) {
        const bool byPlugin = prop.byPlugin;
        prop = found->second;
        prop.byPlugin = byPlugin;
        return;
    }
    const int n = prop.size();
    // Shrinking to 0 first discards the old values, since resize(n) alone would keep them. An Int
    // list 3, 4 becomes 0, 0 with its dimension unchanged.
    prop.resize(0);
    prop.resize(n);
}

// ------------------------------------------------------------ property suite

namespace {

// The type tag for each element type, to be kept in step with slot(). The primary template has no
// body, so an unsupported type can't be used by mistake.
template <class T> constexpr PropType propType();
template <> constexpr PropType propType<std::string>() { return PropType::String; }
template <> constexpr PropType propType<int>() { return PropType::Int; }
template <> constexpr PropType propType<double>() { return PropType::Double; }
template <> constexpr PropType propType<void*>() { return PropType::Pointer; }

// Writes count values from index on; whole says the N form (dimension = count).
template <class T, class In>
OfxStatus write(OfxPropertySetHandle handle, const char* name, int index, int count, const In* values, bool whole) {
    return guarded([&]() -> OfxStatus {
        PropertySet* set = propertySet(handle);
        if (set == nullptr) return kOfxStatErrBadHandle;
        if (name == nullptr) return kOfxStatErrUnknown;
        if (index < 0 || count < 0) return kOfxStatErrBadIndex;
        if (count > 0 && values == nullptr) return kOfxStatErrValue;
        // Asked before the property is looked up, so a planned failure applies even to a name that
        // doesn't exist yet.
        if (const OfxStatus status = set->writeStatus(name); status != kOfxStatOK) return status;
        PropertySet::Prop* prop = set->find(name);
        // A plugin can't change the type of an existing property, whereas the host can through
        // create().
        if (prop != nullptr && prop->type != propType<T>()) return kOfxStatErrUnknown;
        // A fixed above 0 caps the dimension. With fixed 2, writing one value at index 1 passes,
        // and at index 2 it is refused.
        if (prop != nullptr && prop->fixed > 0 && index + count > prop->fixed) return kOfxStatErrBadIndex;
        // Everything is converted before the set is touched, so a null string halfway through the
        // array leaves the property as it was.
        std::vector<T> converted;
        for (int i = 0; i < count; ++i) {
            if constexpr (std::is_same_v<T, std::string>) {
                if (values[i] == nullptr) return kOfxStatErrValue;
                converted.emplace_back(values[i]);
            } else {
                converted.push_back(values[i]);
            }
        }
        // Writing an unknown name creates it with the type of the call.
        if (prop == nullptr) prop = &set->create(name, propType<T>());
        auto& stored = slot<T>(*prop);
        // The N form can shrink a list: three values become two when count is 2. A property with
        // fixed set keeps its size, so a shorter write leaves the tail untouched.
        if (whole && prop->fixed == 0) stored.resize(count);
        // Writing one value at index 3 of a one-element list grows it to four, with
        // value-initialised entries at 1 and 2.
        if (static_cast<int>(stored.size()) < index + count) stored.resize(index + count);
        for (int i = 0; i < count; ++i) stored[index + i] = std::move(converted[i]);
        set->notePluginWrite(*prop);
        return kOfxStatOK;
    });
}

template <class T, class Out>
OfxStatus read(OfxPropertySetHandle handle, const char* name, int index, int count, Out* out) {
    return guarded([&]() -> OfxStatus {
        PropertySet* set = propertySet(handle);
        if (set == nullptr) return kOfxStatErrBadHandle;
        if (name == nullptr) return kOfxStatErrUnknown;
        if (count > 0 && out == nullptr) return kOfxStatErrValue;
        if (const OfxStatus status = set->readStatus(name); status != kOfxStatOK) return status;
        PropertySet::Prop* prop = set->find(name);
        // A missing property and one of another type give the same status.
        if (prop == nullptr || prop->type != propType<T>()) return kOfxStatErrUnknown;
        // Reading fewer values than are stored is allowed. With three stored, two from index 0
        // pass, while two from index 2 would need four. The checks all precede the copy loop, so a
        // refused read leaves out unwritten.
        if (index < 0 || count < 0 || index + count > prop->size()) return kOfxStatErrBadIndex;
        auto& stored = slot<T>(*prop);
        for (int i = 0; i < count; ++i) {
            if constexpr (std::is_same_v<T, std::string>)
                out[i] = const_cast<char*>(stored[index + i].c_str());
            else
                out[i] = stored[index + i];
        }
        return kOfxStatOK;
    });
}

// Single-value setters pass the address of their own parameter as an array of one, and whole is
// false so the other elements survive.
OfxStatus propSetPointer(OfxPropertySetHandle h, const char* name, int index, void* value) {
    return write<void*>(h, name, index, 1, &value, false);
}
OfxStatus propSetString(OfxPropertySetHandle h, const char* name, int index, const char* value) {
    return write<std::string>(h, name, index, 1, &value, false);
}
OfxStatus propSetDouble(OfxPropertySetHandle h, const char* name, int index, double value) {
    return write<double>(h, name, index, 1, &value, false);
}
OfxStatus propSetInt(OfxPropertySetHandle h, const char* name, int index, int value) {
    return write<int>(h, name, index, 1, &value, false);
}
// The N setters start at index 0 with whole set, so on a property without a fixed dimension, count
// becomes the new dimension.
OfxStatus propSetPointerN(OfxPropertySetHandle h, const char* name, int count, void* const* values) {
    return write<void*>(h, name, 0, count, values, true);
}
OfxStatus propSetStringN(OfxPropertySetHandle h, const char* name, int count, const char* const* values) {
    return write<std::string>(h, name, 0, count, values, true);
}
OfxStatus propSetDoubleN(OfxPropertySetHandle h, const char* name, int count, const double* values) {
    return write<double>(h, name, 0, count, values, true);
}
OfxStatus propSetIntN(OfxPropertySetHandle h, const char* name, int count, const int* values) {
    return write<int>(h, name, 0, count, values, true);
}
OfxStatus propGetPointer(OfxPropertySetHandle h, const char* name, int index, void** value) {
    return read<void*>(h, name, index, 1, value);
}
// The pointer handed out refers to the stored string, not a copy. The caller must not free it, and
// it goes stale when the property is rewritten, reset or erased.
OfxStatus propGetString(OfxPropertySetHandle h, const char* name, int index, char** value) {
    return read<std::string>(h, name, index, 1, value);
}
OfxStatus propGetDouble(OfxPropertySetHandle h, const char* name, int index, double* value) {
    return read<double>(h, name, index, 1, value);
}
OfxStatus propGetInt(OfxPropertySetHandle h, const char* name, int index, int* value) {
    return read<int>(h, name, index, 1, value);
}
OfxStatus propGetPointerN(OfxPropertySetHandle h, const char* name, int count, void** values) {
    return read<void*>(h, name, 0, count, values);
}
OfxStatus propGetStringN(OfxPropertySetHandle h, const char* name, int count, char** values) {
    return read<std::string>(h, name, 0, count, values);
}
OfxStatus propGetDoubleN(OfxPropertySetHandle h, const char* name, int count, double* values) {
    return read<double>(h, name, 0, count, values);
}
OfxStatus propGetIntN(OfxPropertySetHandle h, const char* name, int count, int* values) {
    return read<int>(h, name, 0, count, values);
}

// Counts as a write for planned failures, but skips notePluginWrite(), so the write log and
// byPlugin stay as they were.
OfxStatus propReset(OfxPropertySetHandle h, const char* name) {
    return guarded([&]() -> OfxStatus {
        PropertySet* set = propertySet(h);
        if (set == nullptr) return kOfxStatErrBadHandle;
        if (name == nullptr) return kOfxStatErrUnknown;
        if (const OfxStatus status = set->writeStatus(name); status != kOfxStatOK) return status;
        PropertySet::Prop* prop = set->find(name);
        if (prop == nullptr) return kOfxStatErrUnknown;
        set->reset(*prop);
        return kOfxStatOK;
    });
}

// Works for any type, since only the length is asked for, and it obeys planned read failures.
OfxStatus propGetDimension(OfxPropertySetHandle h, const char* name, int* count) {
    return guarded([&]() -> OfxStatus {
        PropertySet* set = propertySet(h);
        if (set == nullptr) return kOfxStatErrBadHandle;
        if (name == nullptr) return kOfxStatErrUnknown;
        if (count == nullptr) return kOfxStatErrValue;
        if (const OfxStatus status = set->readStatus(name); status != kOfxStatOK) return status;
        const PropertySet::Prop* prop = set->find(name);
        if (prop == nullptr) return kOfxStatErrUnknown;
        *count = prop->size();
        return kOfxStatOK;
    });
}

} // namespace

OfxPropertySuiteV1 makePropertySuite() {
    // Filled by position, so the order must follow the suite struct. The compiler won't catch
    // every slip: propGetInt and propGetIntN, for example, have the same signature.
    return OfxPropertySuiteV1{propSetPointer, propSetString,  propSetDouble,   propSetInt,     propSetPointerN,
                              propSetStringN, propSetDoubleN, propSetIntN,     propGetPointer, propGetString,
                              propGetDouble,  propGetInt,     propGetPointerN, propGetStringN, propGetDoubleN,
                              propGetIntN,    propReset,      propGetDimension};
}

} // namespace brenit::host
