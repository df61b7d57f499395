// Where the window finds its read-only files: the assets beside the program
// (a build tree), else in the share folder of the prefix it is installed in,
// else in the package's share folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gui_app.h"
#include "platform.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class ResourceTest : public ::testing::Test {
protected:
    fs::path make_assets(const fs::path& under) const {
        fs::create_directories(under / "assets");
        test_support::write_text(under / "assets" / "icon.ico", "icon");
        return under;
    }
    test_support::TempDir work;
};

TEST_F(ResourceTest, AssetsBesideTheProgramWin) {
    const fs::path bin = make_assets(work.path() / "bin");
    make_assets(work.path() / "share" / "resume-automation");
    EXPECT_EQ(platform::resource_directory_for(bin).string(), bin.string());
}

TEST_F(ResourceTest, AnInstalledProgramUsesItsPrefixsShareFolder) {
    const fs::path bin = work.path() / "prefix" / "bin";
    fs::create_directories(bin);
    const fs::path share = make_assets(work.path() / "prefix" / "share" / "resume-automation");
    EXPECT_EQ(platform::resource_directory_for(bin).string(), share.string());

    gui_app::init_resource_paths(platform::resource_directory_for(bin).string());
    EXPECT_EQ(gui_app::ICON_ICO_PATH, (share / "assets" / "icon.ico").string());
    EXPECT_TRUE(fs::is_regular_file(gui_app::ICON_ICO_PATH));
}

TEST_F(ResourceTest, WithoutAssetsAnywhereTheProgramsFolderStays) {
    const fs::path bin = work.path() / "bin";
    fs::create_directories(bin);
    // An installed package puts its assets in the one fixed share folder.
    const std::string expected = fs::is_directory("/usr/share/resume-automation/assets")
                                     ? std::string("/usr/share/resume-automation")
                                     : bin.string();
    EXPECT_EQ(platform::resource_directory_for(bin).string(), expected);
}

TEST(Resources, TheBuildTreeHoldsTheIcon) {
    gui_app::init_resource_paths();
    EXPECT_TRUE(fs::is_regular_file(gui_app::ICON_ICO_PATH)) << gui_app::ICON_ICO_PATH;
}

}  // namespace
