/*
 * Keeps one process-wide map from model name to a factory and a lazily built shared adapter,
 * guarded by one mutex. get_adapter builds each entry's adapter at most once and hands the same
 * pointer to every later caller. Registering replaces the whole entry.
 */
#include "Models/registry.hpp"

#include "Models/chronos/adapter.hpp"
#include "Models/prophet/adapter.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace Models::registry {

namespace {

struct Entry {
    AdapterFactory factory;
    // An entry holds a factory with no adapter yet, or a directly given adapter with no factory.
    AdapterPtr adapter;  // made on the first request
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Entry> entries{
        {"chronos", {[] { return std::make_shared<const chronos::adapter::ChronosAdapter>(); }, nullptr}},
        {"prophet", {[] { return std::make_shared<const prophet::adapter::ProphetAdapter>(); }, nullptr}}};
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

AdapterPtr get_adapter(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.entries.find(name);
    if (it == r.entries.end()) throw std::invalid_argument("unknown forecast model '" + name + "'");
    Entry& e = it->second;
    if (!e.adapter) {
        // The factory runs under the lock, so concurrent first requests never build two adapters.
        e.adapter = e.factory();
        // A null result leaves the entry empty; the next request runs the factory again.
        if (!e.adapter) throw std::runtime_error("the factory of forecast model '" + name + "' made no adapter");
    }
    return e.adapter;
}

void register_adapter(const std::string& name, AdapterFactory factory) {
    if (!factory) throw std::invalid_argument("no factory given for forecast model '" + name + "'");
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The cached adapter is dropped; pointers already handed out stay alive through their shared
    // ownership.
    r.entries[name] = Entry{std::move(factory), nullptr};
}

void register_adapter(const std::string& name, AdapterPtr adapter) {
    if (!adapter) throw std::invalid_argument("no adapter given for forecast model '" + name + "'");
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries[name] = Entry{nullptr, std::move(adapter)};
}

}  // namespace Models::registry
