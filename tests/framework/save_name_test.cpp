#include "framework/save_name.hpp"

#include <gtest/gtest.h>

namespace zf = zelvorn::framework;

namespace {

TEST(SaveName, ABareLastPartGetsTheFiltersExtension) {
    struct Case {
        const char* typed;
        const char* extension;
        const char* written;
    };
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
    EXPECT_EQ(zf::filter_default_extension({"json"}), "json");
    EXPECT_EQ(zf::filter_default_extension({"*", "csv", "txt"}), "csv");
    EXPECT_EQ(zf::filter_default_extension({"*"}), "");
    EXPECT_EQ(zf::filter_default_extension({}), "");
}

}  // namespace
