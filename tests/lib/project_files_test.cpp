#include "lib/project_files.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using zelvorn::testing::Harness;

namespace {

class ProjectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zelvorn-project-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_bytes(const fs::path& p, const std::string& b) {
        std::ofstream out(p, std::ios::binary);
        out << b;
    }
    std::string args_for(const fs::path& p) {
        boost::json::object o;
        o["path"] = p.string();
        return boost::json::serialize(o);
    }

    fs::path dir;
    Harness h;
};

TEST_F(ProjectFiles, WritesExactlyTheGivenTextAndEmptiesALongerFileFirst) {
    auto p = dir / "p.json";
    write_bytes(p, std::string(5000, 'x'));
    boost::json::object args{{"path", p.string()}, {"contents", "{\n  \"kind\": \"zelvorn-project\"\n}"}};
    auto out = h.call("save_project_file", boost::json::serialize(args));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "null");
    EXPECT_EQ(bytes_of(p), "{\n  \"kind\": \"zelvorn-project\"\n}") << "no BOM, no added line end, old tail gone";
}

TEST_F(ProjectFiles, SaveIntoAMissingFolderFailsWithTheSystemReason) {
    boost::json::object args{{"path", (dir / "nope" / "p.json").string()}, {"contents", "x"}};
    auto out = h.call("save_project_file", boost::json::serialize(args));
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.text.rfind("Cannot write file: ", 0), 0u) << out.text;
    EXPECT_NE(out.text.find("No such file or directory"), std::string::npos) << out.text;
}

TEST_F(ProjectFiles, LoadGivesTheWholeTextKeepingAByteOrderMark) {
    auto p = dir / "bom.json";
    const std::string text = "\xEF\xBB\xBF{\"name\":\"Kessel \xC3\xBC\xE2\x82\xAC\xF0\x9F\x94\xA5\"}";
    write_bytes(p, text);
    auto out = h.call("load_project_file", args_for(p));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.json().as_string(), text);
}

TEST_F(ProjectFiles, LoadRefusesBytesThatAreNotUtf8) {
    const std::string bad[] = {
        "abc\xFF", "\xC3", "\xC0\xAF" /* overlong */, "\xED\xA0\x80" /* surrogate */,
        "\xF4\x90\x80\x80" /* above U+10FFFF */, "ok\xE2\x82",
    };
    for (const auto& b : bad) {
        auto p = dir / "bad.json";
        write_bytes(p, b);
        auto out = h.call("load_project_file", args_for(p));
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.text.rfind("Cannot read file: ", 0), 0u) << out.text;
    }
    auto out = h.call("load_project_file", args_for(dir / "missing.json"));
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.text.find("No such file or directory"), std::string::npos) << out.text;
}

TEST_F(ProjectFiles, SaveThenLoadRoundTripsALargeText) {
    std::string big;
    for (int i = 0; i < 200000; ++i) big += "\"r\xC3\xA9gister\": " + std::to_string(i) + ",\n";
    auto p = dir / "big.json";
    boost::json::object args{{"path", p.string()}, {"contents", big}};
    ASSERT_TRUE(h.call("save_project_file", boost::json::serialize(args)).ok);
    auto out = h.call("load_project_file", args_for(p));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.json().as_string(), big);
}

TEST(Utf8, FirstInvalidByteIsFound) {
    EXPECT_FALSE(zelvorn::first_invalid_utf8("plain ascii"));
    EXPECT_FALSE(zelvorn::first_invalid_utf8("\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_EQ(zelvorn::first_invalid_utf8("ab\x80"), 2u);
    EXPECT_EQ(zelvorn::first_invalid_utf8("\xE2\x28\xA1"), 0u);
}

}  // namespace
