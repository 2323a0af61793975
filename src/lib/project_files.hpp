// Whole-file reads and writes for project files. The page owns the format;
// these only move text to and from disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvorn {

// Writes `contents` exactly as the file's new content: into a file beside it
// (through symbolic links, beside the file they name), flushed to disk, then
// renamed over it, keeping its permissions; on failure the old file stays
// whole and nothing is left behind. Only where nothing can be added to the
// folder, or the folder refuses the replacement, is the file written in
// place, and then only once room for the whole text is reserved. The failure
// text is the whole error ("Cannot write file: ..."), none on success.
std::optional<std::string> save_project_file(const std::string& path, std::string_view contents);

struct LoadedFile {
    std::optional<std::string> text;
    std::string error;  // "Cannot read file: ..." when text is empty
};
LoadedFile load_project_file(const std::string& path);

// Index of the first byte that breaks UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included), or none when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

}  // namespace zelvorn
