#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "console_test_support.h"

namespace {

using console_test::WindowTest;

TEST_F(WindowTest, OpensWithItsTitleAndFirstLine) {
    EXPECT_EQ(root->windowTitle(), QStringLiteral("Resume Watcher, Parser & DB Storage"));
    const auto lines = console_test::console_lines(*app);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, QStringLiteral("INFO"));
    EXPECT_EQ(app->status_var(), QStringLiteral("Status: Ready (Idle)"));
}

}  // namespace
