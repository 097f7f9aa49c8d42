#include "kafamo/mem.h"

#include <map>
#include <mutex>

namespace {

struct REGISTRY {
    std::mutex mutex;
    std::map<std::string, int> counts;
};

// Never destroyed: module objects are themselves static and may outlive it otherwise.
REGISTRY& registry() {
    static REGISTRY* r = new REGISTRY;
    return *r;
}

}  // namespace

MEM_INITIALIZER::MEM_INITIALIZER(const char* module_name) : m_name(module_name ? module_name : "") {
    std::lock_guard lock(registry().mutex);
    ++registry().counts[m_name];
}

MEM_INITIALIZER::~MEM_INITIALIZER() {
    std::lock_guard lock(registry().mutex);
    auto it = registry().counts.find(m_name);
    if (it != registry().counts.end() && --it->second <= 0)
        registry().counts.erase(it);
}

bool mem_is_module_registered(const char* module_name) {
    if (!module_name)
        return false;
    std::lock_guard lock(registry().mutex);
    return registry().counts.count(module_name) != 0;
}
