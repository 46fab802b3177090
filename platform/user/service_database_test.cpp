/*
 * Exercises the service database against a real directory. The fixture points ZALT_STATE_DIR at a
 * fresh temporary path before each of its tests, so the database objects a test creates work there
 * and not on the host's own state. The tests cover the round trip through disk, opening without
 * creation, refused names and values, and damaged files. Some place files directly in the services
 * directory to get contents that store would not write.
 */
#include "platform/user/service_database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using platform::user::service_database;
using platform::user::service_record;

namespace {

class ServiceDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name back into this array, so it must be writable and not a
        // string literal.
        char pattern[] = "/tmp/zalt-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The nested directory is not made here: a database opened with create has to make it, and
        // one opened without must leave it absent.
        dir_ = fs::path(pattern) / "nested";
        setenv("ZALT_STATE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("ZALT_STATE_DIR");
        // The parent is the directory mkdtemp made, so nothing stays behind in /tmp.
        fs::remove_all(dir_.parent_path());
    }

    static service_record zalt()
    {
        service_record r;
        r.name = "Zalt";
        r.display_name = "zalt";
        r.service_type = 1;
        r.start_type = 3;
        r.error_control = 1;
        // The space and the backslash must come back unchanged, as the path is stored as
        // registered.
        r.binary_path = "/build dir\\zalt.sys";
        return r;
    }

    fs::path dir_;
};

TEST_F(ServiceDatabase, RecordsOutliveTheDatabaseObject)
{
    {
        // The inner scope ends the first database and so releases its lock; otherwise opening the
        // second one below would block.
        service_database db(true);
        ASSERT_TRUE(db.ok());
        service_record r = zalt();
        r.running = true;
        r.devices = {"zalt D:P(A;;GA;;;SY)(A;;GA;;;BA)", "other D:P(A;;GA;;;WD)"};
        ASSERT_TRUE(db.store(r));
    }
    EXPECT_TRUE(fs::exists(dir_ / "services" / "zalt"));
    service_database db(false);
    auto r = db.find("ZALT");  // names compare without case
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Zalt");
    EXPECT_EQ(r->display_name, "zalt");
    EXPECT_EQ(r->service_type, 1u);
    EXPECT_EQ(r->start_type, 3u);
    EXPECT_EQ(r->error_control, 1u);
    EXPECT_EQ(r->binary_path, "/build dir\\zalt.sys");
    EXPECT_TRUE(r->running);
    EXPECT_FALSE(r->delete_pending);
    EXPECT_EQ(r->devices, (std::vector<std::string>{"zalt D:P(A;;GA;;;SY)(A;;GA;;;BA)",
                                                   "other D:P(A;;GA;;;WD)"}));
    ASSERT_EQ(db.all().size(), 1u);
    EXPECT_TRUE(db.remove("zalt"));
    EXPECT_FALSE(db.find("zalt"));
    // The first removal deleted the file, so a second one has nothing to remove and reports
    // failure.
    EXPECT_FALSE(db.remove("zalt"));
}

TEST_F(ServiceDatabase, WithoutCreateAMissingDirectoryIsNoDatabase)
{
    service_database db(false);
    EXPECT_FALSE(db.ok());
    EXPECT_FALSE(db.find("zalt"));
    EXPECT_FALSE(fs::exists(dir_));
}

// Besides names, this covers values: a line break in a path must not add a field.
TEST_F(ServiceDatabase, NamesCannotLeaveTheDirectory)
{
    for (const char *name : {"", "../zalt", "a/b", ".hidden", "x y", "z\n"})
        EXPECT_FALSE(platform::user::valid_service_name(name)) << name;
    EXPECT_TRUE(platform::user::valid_service_name("zalt_2.0-x"));
    service_database db(true);
    service_record r = zalt();
    r.name = "../escape";
    EXPECT_FALSE(db.store(r));
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
    r = zalt();
    r.binary_path = "/x\nrunning=1";  // would forge a field
    EXPECT_FALSE(db.store(r));
    EXPECT_FALSE(db.find("zalt"));
}

TEST_F(ServiceDatabase, DamagedRecordsAreNotServices)
{
    service_database db(true);
    // This record lacks the name field and is rejected by parse. The next file would parse, but
    // all() skips it for its ".new" suffix.
    std::ofstream(dir_ / "services" / "broken") << "display_name=x\n";
    std::ofstream(dir_ / "services" / "zalt.new") << "name=zalt\n";
    EXPECT_FALSE(db.find("broken"));
    EXPECT_TRUE(db.all().empty());
}

// This test uses no fixture, so it sets and clears the variable itself. A variable that is set but
// empty counts as unset.
TEST(StateDirectory, DefaultsWhenUnset)
{
    unsetenv("ZALT_STATE_DIR");
    EXPECT_EQ(platform::user::state_directory(), "/var/lib/zalt");
    setenv("ZALT_STATE_DIR", "", 1);
    EXPECT_EQ(platform::user::state_directory(), "/var/lib/zalt");
    setenv("ZALT_STATE_DIR", "/tmp/x", 1);
    EXPECT_EQ(platform::user::state_directory(), "/tmp/x");
    unsetenv("ZALT_STATE_DIR");
}

}  // namespace
