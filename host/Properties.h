// Property sets and the base of every object the plug-in reaches through a
// handle.
#pragma once

#include "ofx/Ofx.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace brenit::host {

class Host;

// Base of every object the plug-in reaches through a handle; live objects are
// registered so that stale or mistyped handles are refused instead of followed.
class Object {
public:
    enum class Kind { PropertySet, Effect, Clip, Param, ParamSet, Memory };
    explicit Object(Kind kind);
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object();
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// ---------------------------------------------------------------- properties

enum class PropType { String, Int, Double, Pointer };

class PropertySet : public Object {
public:
    explicit PropertySet(Host* host = nullptr);
    OfxPropertySetHandle handle() const;
    Host* host() const { return host_; }

    // Test side. Getters throw std::runtime_error naming the property when it is
    // missing, of another type or shorter than the index.
    bool has(const std::string& name) const;
    PropType type(const std::string& name) const;
    int dimension(const std::string& name) const; // -1 when missing
    std::string getString(const std::string& name, int index = 0) const;
    int getInt(const std::string& name, int index = 0) const;
    double getDouble(const std::string& name, int index = 0) const;
    void* getPointer(const std::string& name, int index = 0) const;
    std::vector<std::string> getStrings(const std::string& name) const;
    std::vector<int> getInts(const std::string& name) const;
    std::vector<double> getDoubles(const std::string& name) const;

    // Setters create the property (or replace one of another type); an index
    // past the end grows it. The All forms set the whole value and dimension.
    PropertySet& setString(const std::string& name, const std::string& value, int index = 0);
    PropertySet& setInt(const std::string& name, int value, int index = 0);
    PropertySet& setDouble(const std::string& name, double value, int index = 0);
    PropertySet& setPointer(const std::string& name, void* value, int index = 0);
    PropertySet& setStrings(const std::string& name, const std::vector<std::string>& values);
    PropertySet& setInts(const std::string& name, const std::vector<int>& values);
    PropertySet& setDoubles(const std::string& name, const std::vector<double>& values);
    void erase(const std::string& name);

    std::vector<std::string> names() const; // in order of creation
    // Successful plug-in writes: every written name in call order, and
    // whether the plug-in wrote a name at all (host defaults are not writes).
    const std::vector<std::string>& pluginWrites() const { return pluginWrites_; }
    bool writtenByPlugin(const std::string& name) const;

    // Hostile hosts: plug-in writes (or reads) of the name return the status
    // and change nothing.
    void failWrites(const std::string& name, OfxStatus status) { failWrites_[name] = status; }
    void failReads(const std::string& name, OfxStatus status) { failReads_[name] = status; }
    void clearFailures();

    // Suite side; index -1 with a count sets the whole value (the N forms).
    struct Prop {
        std::string name;
        PropType type = PropType::Int;
        std::vector<std::string> strings;
        std::vector<int> ints;
        std::vector<double> doubles;
        std::vector<void*> pointers;
        bool byPlugin = false;
        int fixed = 0; // a host-presented fixed dimension; 0 grows on demand
        int size() const;
        void resize(int n);
    };
    const Prop* find(const std::string& name) const;
    Prop* find(const std::string& name);
    Prop& create(const std::string& name, PropType type);
    OfxStatus writeStatus(const std::string& name) const;
    OfxStatus readStatus(const std::string& name) const;
    void notePluginWrite(Prop& prop);
    void markDefaults(); // the current values become what propReset restores
    void reset(Prop& prop);

private:
    Host* host_;
    std::vector<Prop> props_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::string> pluginWrites_;
    std::map<std::string, OfxStatus> failWrites_;
    std::map<std::string, OfxStatus> failReads_;
    std::unordered_map<std::string, Prop> defaults_;
    const Prop& need(const std::string& name, PropType type, int index) const;
};

} // namespace brenit::host
