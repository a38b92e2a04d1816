/*
 * Checks how one base path becomes the names of a database's files, how the state of a path on
 * disk is told, and how collections are listed and removed. The table test compares names only and
 * creates no files; the tests on the fixture work in a scratch directory of their own. Paths built
 * by DatabasePaths::of are used both to lay files out and as input to inspect and the collection
 * functions, so the two sides agree on names.
 */
#include "storage/database_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvara::storage {
namespace {

namespace fs = std::filesystem;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that overlap out of each other's files.
    dir_ = fs::temp_directory_path() / "kelvara_storage_tests" /
           (std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left, since TearDown would not
    // have run for it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the one-byte file is complete on
  // return. The parent directory must already exist: a failed open is not reported here.
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }

  fs::path dir_;
};

TEST(DatabasePathsTable, OneBasePathNamesEveryFile) {
  struct Case {
    const char* path;
    const char* data;
    const char* wal;
    const char* segments;
  };
  // Only a final ".kelv" in exact case, with a name before it, is dropped to get the base. So
  // "x.y.kelv" gives "x.y.wal", while "x.kelv.bak" ends otherwise and keeps its whole name, giving
  // "x.kelv.bak.wal".
  const Case cases[] = {
      {"db", "db.kelv", "db.wal", "db.segments"},
      {"db.kelv", "db.kelv", "db.wal", "db.segments"},  // same database as "db"
      {"a/b.kelv", "a/b.kelv", "a/b.wal", "a/b.segments"},
      {"db.KELV", "db.KELV.kelv", "db.KELV.wal", "db.KELV.segments"},
      {".kelv", ".kelv.kelv", ".kelv.wal", ".kelv.segments"},
      {"data/.kelv", "data/.kelv.kelv", "data/.kelv.wal", "data/.kelv.segments"},
      {"x.y.kelv", "x.y.kelv", "x.y.wal", "x.y.segments"},
      {"x.kelv.bak", "x.kelv.bak.kelv", "x.kelv.bak.wal", "x.kelv.bak.segments"},
      {"db.", "db..kelv", "db..wal", "db..segments"},
      {"db/", "db/.kelv", "db/.wal", "db/.segments"},
      {"dir.kelv/", "dir.kelv/", "dir.wal", "dir.segments"},
      {"..", "...kelv", "...wal", "...segments"},
  };
  for (const Case& c : cases) {
    const DatabasePaths p = DatabasePaths::of(c.path);
    EXPECT_EQ(p.data_file, c.data) << c.path;
    EXPECT_EQ(p.log_file, c.wal) << c.path;
    EXPECT_EQ(p.segments_dir, c.segments) << c.path;
  }
  EXPECT_EQ(DatabasePaths::of("db.kelv").text_index_dir, "db/text_index");
  EXPECT_EQ(DatabasePaths::of("db").text_index_dir, "db/text_index");
}

TEST_F(StorageTest, OneDatabaseWhetherNamedWithOrWithoutItsExtension) {
  for (const std::string& given : {at("db"), at("db.kelv")}) {
    const DatabasePaths p = DatabasePaths::of(given);
    EXPECT_EQ(p.base, at("db"));
    EXPECT_EQ(p.data_file, at("db.kelv"));
    EXPECT_EQ(p.log_file, at("db.wal"));
    EXPECT_EQ(p.segments_dir, at("db.segments"));
    EXPECT_EQ(p.text_index_dir, at("db/text_index"));
    EXPECT_EQ(p.collections_dir, at("db/collections"));
    // A collection is named by the same scheme, with its base inside the database's collections
    // directory.
    EXPECT_EQ(p.collection("c_1").data_file, at("db/collections/c_1.kelv"));
  }
}

TEST_F(StorageTest, WhatLiesAtAPath) {
  EXPECT_EQ(inspect(DatabasePaths::of(at("none"))), PathState::Missing);
  fs::create_directories(at("dir"));
  EXPECT_EQ(inspect(DatabasePaths::of(at("dir"))), PathState::Directory);
  touch(at("dir.kelv"));  // a directory beside its data file is that database
  EXPECT_EQ(inspect(DatabasePaths::of(at("dir"))), PathState::Database);
  touch(at("notes.txt"));
  EXPECT_EQ(inspect(DatabasePaths::of(at("notes.txt"))), PathState::NotADatabase);
  fs::create_symlink(at("dir.kelv"), at("link.kelv"));  // links are followed
  EXPECT_EQ(inspect(DatabasePaths::of(at("link"))), PathState::Database);
}

TEST_F(StorageTest, CollectionsAreTheDataFilesOfTheirDirectory) {
  const DatabasePaths db = DatabasePaths::of(at("db"));
  ASSERT_TRUE(list_collections(db).ok());
  EXPECT_TRUE(list_collections(db)->empty());  // no directory yet
  fs::create_directories(db.collections_dir);
  // Made out of order, so the sorted result expected below can't come from creation order.
  for (const char* name : {"b", "a", "c"}) {
    const DatabasePaths c = db.collection(name);
    touch(c.data_file);
    touch(c.log_file);
  }
  fs::create_directories(db.collection("b").segments_dir);
  // A file inside makes the directory non-empty, so removing the collection has to remove its
  // contents too.
  touch(db.collection("b").segments_dir + "/manifest.json");
  fs::create_directories(db.collection("b").text_index_dir);
  fs::create_directories(db.collections_dir + "/dir.kelv");               // not a file
  fs::create_symlink(db.collection("a").data_file, db.collections_dir + "/alias.kelv");  // a link
  touch(db.collections_dir + "/.kelv");                                   // no name
  touch(db.collections_dir + "/notes.txt");
  EXPECT_EQ(*list_collections(db), (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_TRUE(collection_exists(db, "b"));
  ASSERT_TRUE(remove_collection(db, "b").ok());
  EXPECT_FALSE(collection_exists(db, "b"));
  // The list holds copies of the strings, so they outlive the temporaries that collection()
  // returns. The base is the directory that held the text index.
  for (const std::string& left : {db.collection("b").log_file, db.collection("b").segments_dir,
                                  db.collection("b").base})
    EXPECT_FALSE(fs::exists(left)) << left;
  EXPECT_EQ(*list_collections(db), (std::vector<std::string>{"a", "c"}));
  // Without a data file nothing is removed.
  touch(db.collection("gone").log_file);
  // The data file decides whether a collection exists; a stray log alone makes removal fail and
  // stays in place.
  EXPECT_FALSE(remove_collection(db, "gone").ok());
  EXPECT_TRUE(fs::exists(db.collection("gone").log_file));
}

}  // namespace
}  // namespace kelvara::storage
