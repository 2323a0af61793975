#include "framework/save_name.hpp"

#include <algorithm>

namespace zelvorn::framework {

std::string filter_default_extension(const std::vector<std::string>& extensions) {
    auto it = std::find_if(extensions.begin(), extensions.end(), [](const std::string& e) { return e != "*" && !e.empty(); });
    return it == extensions.end() ? std::string() : *it;
}

std::string with_default_extension(const std::string& path, const std::string& extension) {
    const auto slash = path.find_last_of('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (extension.empty() || last.empty() || last.find('.') != std::string_view::npos) return path;
    return path + "." + extension;
}

}  // namespace zelvorn::framework
