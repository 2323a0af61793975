/*
 * Builds the names and filters used by the file dialogs: a filter's default extension, adding it
 * to a bare name, checking what already exists at a name, and case-insensitive GTK filter
 * patterns. The extension picked by filter_default_extension is what with_default_extension later
 * appends, and save_target then judges that final name.
 */
#include "framework/save_name.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace zelvorn::framework {

std::string filter_default_extension(const std::vector<std::string>& extensions) {
    // e.g. {"*", "json"} gives "json"; {"*"} or an empty list gives "".
    auto it = std::find_if(extensions.begin(), extensions.end(), [](const std::string& e) { return e != "*" && !e.empty(); });
    return it == extensions.end() ? std::string() : *it;
}

std::string with_default_extension(const std::string& path, const std::string& extension) {
    const auto slash = path.find_last_of('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // Only the part after the last slash counts, e.g. ("/tmp/plant", "json") gives
    // "/tmp/plant.json", while "/tmp/plant.v2", ".config" and a path ending in "/" stay unchanged.
    if (extension.empty() || last.empty() || last.find('.') != std::string_view::npos) return path;
    return path + "." + extension;
}

SaveTarget save_target(const std::string& path) {
    struct stat st;
    // stat follows links; any failure, not only a missing name, counts as a new file.
    if (::stat(path.c_str(), &st) != 0) return SaveTarget::new_file;
    return S_ISDIR(st.st_mode) ? SaveTarget::folder : SaveTarget::existing_file;
}

GtkFileFilter* new_file_filter(const std::string& name, const std::vector<std::string>& extensions) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& ext : extensions) {
        // GTK's patterns are matched case by case: each letter takes both.
        std::string pattern = "*";
        if (ext != "*") {
            pattern += '.';
            for (unsigned char c : ext) {
                if (std::isalpha(c))
                    pattern += {'[', static_cast<char>(std::tolower(c)), static_cast<char>(std::toupper(c)), ']'};
                else
                    pattern += static_cast<char>(c);
            }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    return filter;
}

}  // namespace zelvorn::framework
