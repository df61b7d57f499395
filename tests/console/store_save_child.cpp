// Helper program of the statistics tests: saves one parsed resume into a
// SQLite store through the store's own save, as another process on the same
// machine would while the window is open.
//
// Usage: store_save_child DB_FILE EMAIL
// Exits 0 when the save returned a candidate id.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "db.h"
#include "save_to_db.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: store_save_child DB_FILE EMAIL\n", stderr);
        return 64;
    }
    db::mysql_pool = nullptr;
    db::DB_TYPE = "sqlite";
    db::SQLITE_PATH = argv[1];
    const nlohmann::json record = {{"name", "Grace Hopper"}, {"email", argv[2]}};
    const auto id = save_to_db::save_parsed_resume(record, "grace.pdf", "/tmp/grace.pdf",
                                                   std::string("hash-") + argv[2]);
    return id ? 0 : 1;
}
