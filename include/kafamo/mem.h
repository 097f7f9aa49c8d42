// Kafamo memory tracker: modules register by name for their lifetime.
#pragma once

#include <string>

// Registers a module name while the object lives (usually a static object of the module).
class MEM_INITIALIZER {
  public:
    explicit MEM_INITIALIZER(const char* module_name);
    ~MEM_INITIALIZER();
    MEM_INITIALIZER(const MEM_INITIALIZER&) = delete;
    MEM_INITIALIZER& operator=(const MEM_INITIALIZER&) = delete;

  private:
    std::string m_name;
};

bool mem_is_module_registered(const char* module_name);
