// The page build, stored in the program: one brotli stream per file.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvorn::framework {

struct StoredFile {
    std::string_view path;
    std::string_view mime;
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

std::span<const StoredFile> stored_page_files();

struct ServedFile {
    std::string mime;
    std::string bytes;
};

// The decompressed file for a request path ("/" means "/index.html"), or none.
std::optional<ServedFile> serve_stored(std::string_view path);

}  // namespace zelvorn::framework
