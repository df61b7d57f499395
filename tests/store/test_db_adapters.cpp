// The connection and cursor adapters on both engines.
#include <gtest/gtest.h>

#include "db.h"
#include "store_test_support.h"

namespace {

TEST(SqliteAdapters, BindsParametersAndReadsRowsBack) {
    store_test::TempDir dir;
    store_test::use_sqlite(dir.path() / "resumes.db");
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute("INSERT INTO talvane_candidates (name, email) VALUES (%s, %s)",
                {std::string("Ann"), std::string("ann@example.com")});
    const long long id = cur.lastrowid();
    conn.commit();
    EXPECT_EQ(cur.lastrowid(), id);
    cur.execute("SELECT id, name FROM talvane_candidates WHERE email = %s",
                {std::string("ann@example.com")});
    auto row = cur.fetchone();
    ASSERT_TRUE(row);
    EXPECT_EQ(std::get<long long>((*row)[0]), id);
    EXPECT_EQ(std::get<std::string>((*row)[1]), "Ann");
    EXPECT_FALSE(cur.fetchone());
    cur.close();
    conn.close();
}

}  // namespace
