// The model registry: one shared adapter object per configured model name.
// "chronos" and "prophet" are built in; other models register themselves. It builds no model and reads no
// configuration; callers pass the configured name.
#pragma once

#include "Models/base.hpp"

#include <functional>
#include <memory>
#include <string>

namespace Models::registry {

using AdapterPtr = std::shared_ptr<const base::ModelAdapter>;
using AdapterFactory = std::function<AdapterPtr()>;

// The adapter for `name`, made on the first request and shared by every later one. Throws
// std::invalid_argument naming the model when no adapter is registered under it.
AdapterPtr get_adapter(const std::string& name);

// Registers (or replaces) the adapter of `name`. A factory runs once, on the first request.
void register_adapter(const std::string& name, AdapterFactory factory);
void register_adapter(const std::string& name, AdapterPtr adapter);

}  // namespace Models::registry
