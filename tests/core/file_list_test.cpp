// The whitelist's table: found by key, kept in list order, entries taken out in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/file_list.h"

namespace {

std::vector<std::string> keys_of(const FileList& list) {
  std::vector<std::string> keys;
  for (const FileEntry& e : list) keys.emplace_back(e.key);
  return keys;
}

std::string key_number(int i) { return "objects/" + std::to_string(i) + ".obj"; }

}  // namespace

TEST(FileList, KeepsTheListsOrderAndTheLaterValueOfAKey) {
  FileList list;
  list["b"].crc = 1;
  list["a"].crc = 2;
  list[""].crc = 3;
  list["b"].crc = 4;
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"b", "a", ""}));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.at("b").crc, 4);
  EXPECT_EQ(list.at("").crc, 3);
  EXPECT_EQ(list.find("c"), nullptr);
  EXPECT_THROW((void)list.at("c"), std::out_of_range);
  // Equal whatever the order.
  EXPECT_EQ(list, (FileList{{"a", {2}}, {"", {3}}, {"b", {4}}}));
  EXPECT_NE(list, (FileList{{"a", {2}}, {"", {3}}, {"b", {5}}}));
  EXPECT_NE(list, (FileList{{"a", {2}}, {"b", {4}}}));
}

// Many keys, some longer than a block of keys, found again after every growth of the table.
TEST(FileList, FindsEveryKeyOfALongList) {
  FileList list;
  const std::string long_key(70000, 'k');
  for (int i = 0; i < 100000; ++i) {
    list[key_number(i)] = {i, i * 2, true};
    if (i == 5) list[long_key].crc = -1;
  }
  ASSERT_EQ(list.size(), 100001u);
  for (int i = 0; i < 100000; i += 7) {
    const ListedFile* f = list.find(key_number(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(*f, (ListedFile{i, i * 2, true}));
  }
  EXPECT_EQ(list.at(long_key).crc, -1);
  EXPECT_FALSE(list.contains("objects/100000.obj"));
  EXPECT_EQ(keys_of(list)[6], long_key);
}

// The check takes entries out while it holds pointers to others and walks the list.
TEST(FileList, ErasedEntriesAreGoneAndTheOthersStayPut) {
  FileList list;
  for (int i = 0; i < 1000; ++i) list[key_number(i)].crc = i;
  std::vector<FileEntry*> held;
  for (FileEntry& e : list) held.push_back(&e);

  for (std::size_t i = 0; i < held.size(); ++i)
    if (i % 3 != 0) list.erase(*held[i]);
  list.erase(*held[1]);  // twice is once
  EXPECT_EQ(list.size(), 334u);
  EXPECT_FALSE(list.contains(key_number(1)));
  for (std::size_t i = 0; i < held.size(); i += 3) {
    EXPECT_EQ(held[i]->key, key_number(static_cast<int>(i)));
    EXPECT_EQ(held[i]->file.crc, static_cast<std::int64_t>(i));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; i += 3) expected.push_back(key_number(i));
  EXPECT_EQ(keys_of(list), expected);

  // A key listed again after it was taken out starts afresh.
  list[key_number(1)].size = 5;
  EXPECT_EQ(list.at(key_number(1)), (ListedFile{0, 5, false}));
  expected.insert(expected.begin() + 1, key_number(1));
  EXPECT_EQ(keys_of(list), expected);

  // Compacting keeps what is left, in order, with its values.
  const FileList before = list;
  list.compact();
  EXPECT_EQ(list, before);
  EXPECT_EQ(keys_of(list), expected);
  list.erase(*list.begin());
  list.compact();
  EXPECT_EQ(list.size(), expected.size() - 1);
  EXPECT_EQ(keys_of(list).front(), key_number(1));
}

// A copy owns its keys: it outlives the list it was made from, and the moved-from list is empty.
TEST(FileList, CopiesAndMovesOwnTheirKeys) {
  FileList copy;
  FileList moved;
  {
    FileList list{{"a.txt", {1, 2, true}}, {"b/c.txt", {3}}};
    copy = list;
    moved = std::move(list);
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    EXPECT_EQ(list.begin(), list.end());
    list["d"].crc = 4;
    EXPECT_EQ(list.size(), 1u);
  }
  EXPECT_EQ(copy, (FileList{{"a.txt", {1, 2, true}}, {"b/c.txt", {3}}}));
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(keys_of(copy), (std::vector<std::string>{"a.txt", "b/c.txt"}));
}
