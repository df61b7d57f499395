// The watcher's folders come from the platform library: the log beside a
// test program in the (writable) build tree, the default folder the user's
// download folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

TEST(AppDir, TheTestProgramsFolderIsTheBuildTree) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(watcher::app_dir()) / "test_app_dir"));
    EXPECT_EQ(watcher::app_dir(), platform::application_directory().string());
    EXPECT_EQ(watcher::log_file(), (fs::path(watcher::app_dir()) / "resume_watcher.log").string());
    EXPECT_EQ(watcher::downloads_folder(), platform::download_directory());
}

}  // namespace
