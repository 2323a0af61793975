/*
 * Checks the page stored inside the program. Each recorded file must be served decompressed at its
 * recorded size, with a content type that fits its extension. The HTML document must hold a root
 * element and a module script, and every asset it names must be served. Request paths may vary
 * only in the listed ways. The generated window context must point at a served page and carry the
 * icon file from disk.
 */
#include "framework/context.hpp"
#include "framework/stored_page.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace zf = zelvorn::framework;

namespace {

// Returns the text from the last dot on, dot included, so "/a/b.min.js" gives ".js", and a path
// with no dot gives an empty string.
std::string extension(std::string_view path) {
    auto dot = path.rfind('.');
    return dot == std::string_view::npos ? "" : std::string(path.substr(dot));
}

TEST(StoredPage, EveryFileDecompressesToItsRecordedSizeWithTheTypeOfItsExtension) {
    const std::map<std::string, std::string> expected_mime = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"}, {".json", "application/json"},
    };
    auto files = zf::stored_page_files();
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        auto served = zf::serve_stored(f.path);
        ASSERT_TRUE(served) << f.path;
        EXPECT_EQ(served->bytes.size(), f.original_size) << f.path;
        // The margin of 64 lets a small file pass even though its compressed form may be a little
        // larger than its original.
        EXPECT_LT(f.size, f.original_size + 64) << f.path << " is not compressed";
        auto it = expected_mime.find(extension(f.path));
        // Extensions missing from the map get no exact type check, only the octet-stream check
        // below.
        if (it != expected_mime.end()) EXPECT_EQ(served->mime, it->second) << f.path;
        // A module served as octet-stream would not run.
        EXPECT_NE(served->mime, "application/octet-stream") << f.path;
    }
}

TEST(StoredPage, TheDocumentHasItsRootAndEveryAssetItNamesIsServed) {
    auto doc = zf::serve_stored("/index.html");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->mime, "text/html");
    EXPECT_NE(doc->bytes.find("id=\"root\""), std::string::npos);
    EXPECT_NE(doc->bytes.find("type=\"module\""), std::string::npos);
    // Captures each absolute /assets/ path in a src or href attribute; group 2 is the path without
    // its quotes.
    std::regex asset(R"re((src|href)="(/assets/[^"]+)")re");
    int named = 0;
    for (std::sregex_iterator it(doc->bytes.begin(), doc->bytes.end(), asset), end; it != end; ++it) {
        ++named;
        auto path = (*it)[2].str();
        auto served = zf::serve_stored(path);
        ASSERT_TRUE(served) << path;
        if (path.ends_with(".js")) EXPECT_EQ(served->mime, "text/javascript");
        if (path.ends_with(".css")) EXPECT_EQ(served->mime, "text/css");
    }
    EXPECT_GE(named, 2) << "the document should name its script and style sheet";
}

TEST(StoredPage, RequestPaths) {
    auto index = zf::serve_stored("/index.html");
    ASSERT_TRUE(index);
    struct Case {
        const char* path;
        bool is_index;  // else: not served at all
    };
    // Query strings and fragments are ignored, and "/" or "" give the index. A change of case, a
    // path without a leading slash, a dot-dot step, a trailing slash and a bare folder are
    // refused.
    const Case cases[] = {
        {"/", true}, {"", true}, {"/index.html?x=1", true}, {"/index.html#top", true}, {"/?reload", true},
        {"/missing.js", false}, {"index.html", false}, {"/INDEX.HTML", false}, {"/assets/", false},
        {"/../index.html", false}, {"/index.html/", false},
    };
    for (const auto& c : cases) {
        auto served = zf::serve_stored(c.path);
        if (!c.is_index) {
            EXPECT_FALSE(served) << c.path;
            continue;
        }
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->bytes, index->bytes) << c.path;
    }
}

TEST(Context, BuildsWithTheWindowAndAServedStartPage) {
    auto c = zf::generate_context();
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title.rfind("Zelvorn  -  https://", 0), 0u) << c.window.title;
    EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1440, 1040));
    EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(1100, 750));
    ASSERT_TRUE(c.window.url.starts_with(zf::kPageOrigin)) << c.window.url;
    // Cutting at size minus one keeps the origin's last character, so the request path starts with
    // that character.
    EXPECT_TRUE(zf::serve_stored(c.window.url.substr(zf::kPageOrigin.size() - 1)));
    // The built-in icon is the committed file, byte for byte.
    std::FILE* f = std::fopen("icons/32x32.png", "rb");
    ASSERT_NE(f, nullptr);
    std::string disk;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) disk.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(std::string(c.window.icon_png.begin(), c.window.icon_png.end()), disk);
}

}  // namespace
