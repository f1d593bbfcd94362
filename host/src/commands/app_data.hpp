#pragma once

// How a store finds the application data directory: the shell's answer, or the reason it has none.
// Stores take it as a function so that tests can point them at a temporary directory or a failure.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace mirelvanta {

using AppDataDirProvider = std::function<std::expected<std::filesystem::path, std::string>()>;

}  // namespace mirelvanta
