// The name a save dialog writes. A name typed without an extension gets the
// chosen filter's, as desktop programs do for a filter of one file type.
#pragma once

#include <string>
#include <vector>

namespace zelvorn::framework {

// The extension a filter adds to a bare name: its first one that is not "*",
// or "" when it has none.
std::string filter_default_extension(const std::vector<std::string>& extensions);

// `path` with "." and `extension` appended when its last part has no "."
// and `extension` is not empty; otherwise `path` unchanged.
std::string with_default_extension(const std::string& path, const std::string& extension);

}  // namespace zelvorn::framework
