// The request journal's file: what survives a restart, its bound, damage
// left by a crash, and what it never does with the file system.
#include "kelbix/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"

namespace kelbix {
namespace {

using namespace std::string_literals;
using testing_support::ReadFile;
using testing_support::WriteFile;

class JournalTest : public ::testing::Test {
 protected:
  RequestJournal Open(std::string_view queue = "17-04b8-0e15") {
    auto journal = RequestJournal::Open(dir_.path(), queue);
    EXPECT_TRUE(journal) << journal.error().message;
    return std::move(*journal);
  }
  std::filesystem::path File(std::string_view queue = "17-04b8-0e15") const {
    return dir_ / RequestJournal::FileName(queue);
  }

  testing_support::TempDir dir_;
};

TEST_F(JournalTest, RepliesSurviveAReopenAndAnyBytesRoundTrip) {
  const std::pair<std::string, std::string> records[] = {
      {"corr-1", "OK"},        {"msg\n2", "J 1 1\nx"},
      {"\0\xff"s, "v0.1.1\n"}, {"corr-1", "ERROR"},  // the same key again: the newest reply counts
      {"empty-reply", ""},
  };
  {
    auto journal = Open();
    for (const auto& [key, reply] : records) ASSERT_TRUE(journal.Record(key, reply));
  }
  auto journal = Open();
  EXPECT_EQ(journal.Find("corr-1"), "ERROR");
  EXPECT_EQ(journal.Find("msg\n2"), "J 1 1\nx");
  EXPECT_EQ(journal.Find("\0\xff"s), "v0.1.1\n");
  EXPECT_EQ(journal.Find("empty-reply"), "");
  EXPECT_EQ(journal.Find("never-seen"), std::nullopt);
}

TEST_F(JournalTest, KeepsOnlyTheNewestEntriesAndAFileOfBoundedSize) {
  auto journal = Open();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(journal.Record("key-" + std::to_string(i), "OK"));
  EXPECT_EQ(journal.Find("key-9999"), "OK");
  EXPECT_EQ(journal.Find("key-9936"), "OK");
  EXPECT_EQ(journal.Find("key-9935"), std::nullopt);
  EXPECT_LT(std::filesystem::file_size(File()), RequestJournal::kCompactBytes + 32);
  auto reopened = Open();
  EXPECT_EQ(reopened.Find("key-9999"), "OK");
  EXPECT_EQ(reopened.Find("key-9935"), std::nullopt);
  // Large replies pass the size bound early; the record count bounds the file then.
  const std::string large(RequestJournal::kMaxReply, 'r');
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(reopened.Record("big-" + std::to_string(i), large));
  EXPECT_EQ(reopened.Find("big-299"), large);
  EXPECT_LT(std::filesystem::file_size(File()), 2 * RequestJournal::kEntries * (large.size() + 32));
}

TEST_F(JournalTest, RecordsCutShortByACrashAreDroppedAndLaterOnesKept) {
  {
    auto journal = Open();
    ASSERT_TRUE(journal.Record("a", "OK"));
  }
  const std::string intact = ReadFile(File());
  for (const std::string& tail : {"J 5 2\nabc"s, "J 5"s, "garbage"s, "J 1 1\nabX"s}) {
    WriteFile(File(), intact + tail);
    {
      auto journal = Open();
      EXPECT_EQ(journal.Find("a"), "OK") << tail;
      ASSERT_TRUE(journal.Record("b", "ERROR"));
    }
    auto journal = Open();
    EXPECT_EQ(journal.Find("b"), "ERROR") << "an append after damage must be readable: " << tail;
  }
}

TEST_F(JournalTest, WithoutAKeyOrPastTheLimitsNothingIsRecorded) {
  auto journal = Open();
  ASSERT_TRUE(journal.Record("", "OK"));
  ASSERT_TRUE(journal.Record(std::string(RequestJournal::kMaxKey + 1, 'k'), "OK"));
  ASSERT_TRUE(journal.Record("big", std::string(RequestJournal::kMaxReply + 1, 'r')));
  EXPECT_EQ(journal.Find(""), std::nullopt);
  EXPECT_EQ(journal.Find("big"), std::nullopt);
  EXPECT_EQ(std::filesystem::file_size(File()), 0u);
}

TEST_F(JournalTest, TheFileIsOwnerOnlyOneQueueEachAndNeverALinkOrAPathOutside) {
  ::umask(0);
  auto journal = Open();
  ::umask(022);
  struct stat info {};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(RequestJournal::FileName("17-main"), ".kelbix-journal-17-main");
  EXPECT_EQ(RequestJournal::FileName("../x/y"), ".kelbix-journal-..%2Fx%2Fy");
  auto other = Open("../x/y");
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".kelbix-journal-..%2Fx%2Fy"));

  std::filesystem::create_symlink(dir_ / "target", File("planted"));
  EXPECT_FALSE(RequestJournal::Open(dir_.path(), "planted"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target"));
}

}  // namespace
}  // namespace kelbix
