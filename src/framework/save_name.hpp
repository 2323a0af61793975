// The name a save dialog writes. A name typed without an extension gets the
// chosen filter's, as desktop programs do for a filter of one file type.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace zelvorn::framework {

// The extension a filter adds to a bare name: its first one that is not "*",
// or "" when it has none.
std::string filter_default_extension(const std::vector<std::string>& extensions);

// `path` with "." and `extension` appended when its last part has no "."
// and `extension` is not empty; otherwise `path` unchanged.
std::string with_default_extension(const std::string& path, const std::string& extension);

// What is at the name a save dialog would write (links followed): nothing
// yet, a file to ask about replacing, or a folder, which the dialog opens
// instead, as it does for a typed folder name.
enum class SaveTarget { new_file, existing_file, folder };
SaveTarget save_target(const std::string& path);

// A file dialog's filter named `name` that takes files with any of
// `extensions` in any case (PLANT.JSON as well as plant.json); "*" takes all.
GtkFileFilter* new_file_filter(const std::string& name, const std::vector<std::string>& extensions);

}  // namespace zelvorn::framework
