// The request journal's file: what survives a restart, its bound, damage
// left by a crash, and what it never does with the file system.
#include "kelbix/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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

// The entry whose append brings the file to its compaction point is part of
// the rewritten file, and so are the newest before it and the append after.
TEST_F(JournalTest, TheEntryThatSetsOffCompactionSurvivesAReopen) {
  auto journal = Open();
  // Long keys, so that the size bound is reached within a few hundred
  // records, past the record count.
  const auto key = [](int i) { return "key-" + std::to_string(i) + std::string(250, '.'); };
  const auto reply = [](int i) { return "reply-" + std::to_string(i); };
  int compacted_at = -1;
  for (int i = 0; i < 8 * static_cast<int>(RequestJournal::kEntries) && compacted_at < 0; ++i) {
    const auto before = std::filesystem::file_size(File());
    ASSERT_TRUE(journal.Record(key(i), reply(i)));
    if (std::filesystem::file_size(File()) < before) compacted_at = i;
  }
  ASSERT_GE(compacted_at, 0) << "the file was never compacted";
  const int after = compacted_at + 1;
  ASSERT_TRUE(journal.Record(key(after), reply(after)));
  auto reopened = Open();
  EXPECT_EQ(reopened.Find(key(compacted_at)), reply(compacted_at))
      << "the entry that set off the compaction";
  EXPECT_EQ(reopened.Find(key(compacted_at - 1)), reply(compacted_at - 1));
  EXPECT_EQ(reopened.Find(key(after)), reply(after)) << "the append after the compaction";
  const int oldest_kept = after - static_cast<int>(RequestJournal::kEntries) + 1;
  EXPECT_EQ(reopened.Find(key(oldest_kept)), reply(oldest_kept));
  EXPECT_EQ(reopened.Find(key(oldest_kept - 1)), std::nullopt);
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

TEST(JournalKeyTest, OnlyTheSameRequestGetsTheSameKey) {
  const std::optional<std::string> none;
  const std::string base = JournalKey("m-1", "c-1", "replies", "receipt A");
  EXPECT_TRUE(base.starts_with("m-1\n")) << "the message id comes first";
  EXPECT_EQ(base.size(), 3 + 1 + 64u);
  struct Case {
    const char* name;
    std::string key;
  };
  const Case differing[] = {
      {"another body", JournalKey("m-1", "c-1", "replies", "receipt B")},
      {"another reply-to", JournalKey("m-1", "c-1", "replies-2", "receipt A")},
      {"reply-to and body split elsewhere", JournalKey("m-1", "c-1", "replie", "sreceipt A")},
      {"another message id", JournalKey("m-2", "c-1", "replies", "receipt A")},
  };
  for (const auto& c : differing) EXPECT_NE(c.key, base) << c.name;
  EXPECT_EQ(JournalKey("m-1", "other", "replies", "receipt A"), base)
      << "the correlation id counts only without a message id";
  EXPECT_EQ(JournalKey(none, "c-1", "r", "b"), JournalKey(std::string(), "c-1", "r", "b"));
  EXPECT_TRUE(JournalKey(none, "c-1", "r", "b").starts_with("c-1\n"));
  EXPECT_EQ(JournalKey(none, none, "r", "b"), "") << "nothing to know it by: not journalled";
  EXPECT_EQ(JournalKey(std::string(), std::string(), "r", "b"), "");
  // The longest AMQP id still makes a key the journal keeps.
  EXPECT_LE(JournalKey(std::string(255, 'i'), none, "r", "b").size(), RequestJournal::kMaxKey);
}

// A full disk cuts an append short: the next append must not land behind
// the torn bytes, where the next reader would never find it.
TEST_F(JournalTest, AnAppendCutShortIsTakenBackBeforeTheNextOne) {
  auto journal = Open();
  ASSERT_TRUE(journal.Record("a", "OK"));
  const std::string whole = ReadFile(File());
  {
    // The file may grow by 5 bytes only; the write past it fails (EFBIG)
    // instead of ending the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small{static_cast<rlim_t>(whole.size() + 5), limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool recorded = static_cast<bool>(journal.Record("b", "ERROR"));
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(recorded);
  }
  EXPECT_EQ(ReadFile(File()), whole) << "the torn record is cut off at once";
  ASSERT_TRUE(journal.Record("c", "OK"));
  auto reopened = Open();
  EXPECT_EQ(reopened.Find("a"), "OK");
  EXPECT_EQ(reopened.Find("c"), "OK") << "an entry written after the failure survives a restart";
  EXPECT_EQ(reopened.Find("b"), std::nullopt);
}

// A FIFO under the journal's name would hold the queue's set-up for ever.
TEST_F(JournalTest, AFifoUnderItsNameIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  auto journal = RequestJournal::Open(dir_.path(), "17-04b8-0e15");
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message, File().string() + " is not a regular file");
}

}  // namespace
}  // namespace kelbix
