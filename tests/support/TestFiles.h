#pragma once
// Small file helpers of the tests.
#include <filesystem>
#include <string>

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string readFile(const std::filesystem::path& p);
// Replaces the content of a file, or adds to its end with `append`.
void writeFile(const std::filesystem::path& p, const std::string& content, bool append = false);
// The permission bits of a path, links not followed (0 when it is missing).
unsigned modeOf(const std::filesystem::path& p);
// A shell script (mode 0755) that runs `body`; its parent directories are made.
void writeScript(const std::filesystem::path& p, const std::string& body);
