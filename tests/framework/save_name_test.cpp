/*
 * Tests the helpers behind the save dialog. These add a filter's extension to a typed name, pick
 * that extension from a filter's list, and sort the resulting path into folder, existing file or
 * new file. They also build a GTK file filter that matches extensions in any case. The path check
 * runs on real entries in a fresh temporary folder, including symbolic links to a folder, to a
 * file and to nothing.
 */
#include "framework/save_name.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zf = zelvorn::framework;
namespace fs = std::filesystem;

namespace {

TEST(SaveName, ABareLastPartGetsTheFiltersExtension) {
    struct Case {
        const char* typed;
        const char* extension;
        const char* written;
    };
    // For example, "/home/u.v/proj.d/myproj" with "json" becomes "/home/u.v/proj.d/myproj.json",
    // because only the part after the last slash is searched for a dot. An empty extension, or a
    // path that ends in a slash, is left as typed.
    const Case cases[] = {
        {"/home/u/myproj", "json", "/home/u/myproj.json"},
        {"/home/u/log", "csv", "/home/u/log.csv"},
        // The last part decides, not a folder with a dot in its name.
        {"/home/u.v/proj.d/myproj", "json", "/home/u.v/proj.d/myproj.json"},
        // Any dot in the last part is the user's own extension.
        {"/home/u/x.json", "json", "/home/u/x.json"},
        {"/home/u/x.txt", "json", "/home/u/x.txt"},
        {"/home/u/myproj.", "json", "/home/u/myproj."},
        {"/home/u/.hidden", "json", "/home/u/.hidden"},
        {"/home/u/archive.tar.gz", "csv", "/home/u/archive.tar.gz"},
        // No extension to add (no filter, or only "*").
        {"/home/u/myproj", "", "/home/u/myproj"},
        {"/home/u/", "json", "/home/u/"},
    };
    for (const auto& c : cases) EXPECT_EQ(zf::with_default_extension(c.typed, c.extension), c.written) << c.typed;
}

TEST(SaveName, AFiltersExtensionIsItsFirstRealOne) {
    // The first entry that is not "*" is taken, so {"*", "csv", "txt"} gives "csv". A list of only
    // wildcards, or an empty list, gives no extension.
    EXPECT_EQ(zf::filter_default_extension({"json"}), "json");
    EXPECT_EQ(zf::filter_default_extension({"*", "csv", "txt"}), "csv");
    EXPECT_EQ(zf::filter_default_extension({"*"}), "");
    EXPECT_EQ(zf::filter_default_extension({}), "");
}

// The name typed, with the filter's extension added, decides what the save
// dialog does: a folder of that name is opened, never offered for replacing.
TEST(SaveName, ANameThatIsAFolderIsOpenedAndOnlyAFileIsOfferedForReplacing) {
    // mkdtemp replaces the six X's in the buffer itself and returns null on failure, so the ASSERT
    // stops the test before any path is built from a bad name.
    char tmpl[] = "/tmp/zelvorn-save-name-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    fs::create_directory(dir / "folder.json");
    std::ofstream(dir / "file.json") << "{}";
    fs::create_directory_symlink(dir / "folder.json", dir / "to-folder.json");
    fs::create_symlink(dir / "file.json", dir / "to-file.json");
    // The link's target is never created, so the link dangles.
    fs::create_symlink(dir / "missing.json", dir / "dangling.json");
    struct Case {
        const char* typed;
        zf::SaveTarget target;
    };
    const Case cases[] = {
        {"folder", zf::SaveTarget::folder},
        {"folder.json", zf::SaveTarget::folder},
        {"to-folder", zf::SaveTarget::folder},
        {"file", zf::SaveTarget::existing_file},
        {"to-file", zf::SaveTarget::existing_file},
        {"new", zf::SaveTarget::new_file},
        // The save writes the link's target, which does not exist yet.
        {"dangling", zf::SaveTarget::new_file},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zf::save_target(zf::with_default_extension((dir / c.typed).string(), "json")), c.target) << c.typed;
    fs::remove_all(dir);
}

TEST(SaveName, AFilterTakesItsExtensionsInAnyCase) {
    struct Case {
        std::vector<std::string> extensions;
        const char* name;
        bool taken;
    };
    const Case cases[] = {
        {{"json"}, "a.json", true},   {{"json"}, "a.JSON", true},    {{"json"}, "a.Json", true},
        {{"json"}, "PLANT.JSON", true}, {{"json"}, "a.txt", false},  {{"json"}, "a.json.txt", false},
        {{"json"}, "ajson", false},   {{"csv"}, "log.CSV", true},     {{"csv"}, "log.json", false},
        {{"json", "csv"}, "b.Csv", true}, {{"*"}, "a.txt", true},
    };
    for (const auto& c : cases) {
        GtkFileFilter* filter = zf::new_file_filter("Files", c.extensions);
        // ref_sink leaves the test owning one plain reference whether or not the filter came back
        // floating, so the unref at the end of the loop body balances it.
        g_object_ref_sink(filter);
        GtkFileFilterInfo info{};
        // GTK reads only the fields named in contains, so both the full filename and the display
        // name are set and flagged for the filter to match on.
        info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
        std::string path = std::string("/tmp/") + c.name;
        info.filename = path.c_str();
        info.display_name = c.name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.taken) << c.name << " by " << c.extensions.front();
        g_object_unref(filter);
    }
}

}  // namespace
