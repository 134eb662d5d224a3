// Kills a process that rewrites kelbix.conf through WriteConfig at a random
// moment, 1,000 times over, and checks after each kill that the real reader
// gets exactly one of the two contents back and that nothing but the one
// temporary file a write may have been making is left beside the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelbix/config.hpp"
#include "support/env_file.hpp"
#include "testing/temp_dir.hpp"

namespace {

constexpr int kRounds = 1000;
constexpr int kMaxDelayMicroseconds = 20'000;

struct Settings {
  std::string identifier, code, id, connection;
  std::vector<std::string> peripherals;
  std::string token;
};

// Long enough that a kill often lands inside a write, with values that take
// each written form (plain, single- and double-quoted).
const Settings kOld{
    "dev-old", "CODE A", "17", "amqps://u:p@h:5671/v#a", {"04b80e15"}, std::string(60'000, 'a')};
// Differs from kOld in every field, so a file that mixes parts of the two matches neither.
const Settings kNew{"dev-new\nline",
                    "$CODE",
                    "0x2A",
                    " amqp://u:p@h/ ",
                    {"04b80e15", "0fe60811"},
                    std::string(50'000, 'b') + "$HOME"};

support::Status Write(const Settings& s, const std::filesystem::path& file) {
  return kelbix::WriteConfig(s.identifier, s.code, s.id, s.connection, s.peripherals, s.token,
                             file);
}

// What the reader should return for these settings. The keys are joined with commas and no
// trailing one: kNew's two become "04b80e15,0fe60811", kOld's single key stays as it is.
support::envfile::Entries EntriesOf(const Settings& s) {
  std::string peripherals;
  for (const auto& key : s.peripherals) peripherals += (peripherals.empty() ? "" : ",") + key;
  return {{"KELBIX_IDENTIFIER", s.identifier}, {"KELBIX_ACTIVATION_CODE", s.code},
          {"KELBIX_KELBIX_ID", s.id},          {"KELBIX_CONNECTION_STRING", s.connection},
          {"KELBIX_PERIPHERALS", peripherals}, {"KELBIX_TOKEN", s.token}};
}

// A file that cannot be opened gives an empty text instead of an error, which then matches neither
// reference and counts as torn.
std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The child's whole life. It must not return, or it would carry on with main's loop and fork
// writers of its own; only the SIGKILL ends it.
[[noreturn]] void RewriteForever(const std::filesystem::path& file) {
  for (;;) {
    (void)Write(kOld, file);
    (void)Write(kNew, file);
  }
}

// Counts whatever is in the directory under another name, so the directory must hold nothing but
// the config file and what its writes leave.
std::size_t OthersBeside(const std::filesystem::path& file) {
  std::size_t others = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename() != file.filename()) ++others;
  }
  return others;
}

}  // namespace

int main() {
  testing_support::TempDir dir;
  const std::filesystem::path file = dir / "kelbix.conf";
  // The reference bytes come from undisturbed writes. The new content goes first and the old
  // second, so the file starts out old, as `previous` assumes.
  if (!kelbix::CreateConfig(file) || !Write(kNew, file)) return 1;
  const std::string new_bytes = Bytes(file);
  if (!Write(kOld, file)) return 1;
  const std::string old_bytes = Bytes(file);
  const auto old_entries = EntriesOf(kOld), new_entries = EntriesOf(kNew);

  // Printed with the results. It fixes the sequence of delays, but not where in a write each kill
  // lands, which is up to the scheduler.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<useconds_t> delay(0, kMaxDelayMicroseconds);
  int torn = 0, changed = 0, mid_write = 0, rounds_over_one_temporary = 0;
  std::size_t most_temporaries = 0;
  std::string previous = old_bytes;

  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) RewriteForever(file);
    ::usleep(delay(random));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The writer has been waited for by now, so nothing changes the file between this read and the
    // parse after it.
    const std::string bytes = Bytes(file);
    const auto read = support::envfile::ReadFile(file);
    // Both views must hold: the bytes equal an undisturbed write, and the parser succeeds and
    // yields a full set of entries. `read` is tested before it is dereferenced.
    const bool whole = (bytes == old_bytes || bytes == new_bytes) && read &&
                       (*read == old_entries || *read == new_entries);
    if (!whole) ++torn;
    // Compares only the states at two kills: a writer that went from old to new and back to old in
    // between counts as unchanged.
    if (bytes != previous) ++changed;
    previous = bytes;
    // The loop removes nothing itself, so leftovers of earlier rounds count too. If two killed
    // writes each left a file that no later write cleared, this would be 2 and the run would fail.
    const std::size_t temporaries = OthersBeside(file);
    most_temporaries = std::max(most_temporaries, temporaries);
    if (temporaries > 0) ++mid_write;
    if (temporaries > 1) ++rounds_over_one_temporary;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  std::printf("kelbix.conf kill torture: %d writers killed at 0-%d ms (seed %u)\n", kRounds,
              kMaxDelayMicroseconds / 1000, seed);
  std::printf("  torn files:                  %d of %d (goal 0)\n", torn, kRounds);
  std::printf(
      "  leftover temporary files:    at most %zu after a kill, %d rounds with more than "
      "one (goal: at most the one being written)\n",
      most_temporaries, rounds_over_one_temporary);
  std::printf(
      "  killed inside a write (its temporary file left): %d rounds; content changed "
      "since the previous kill: %d rounds\n",
      mid_write, changed);
  std::printf("  time taken:                  %.1f s\n", took.count());
  // Only torn files and rounds with more than one leftover decide the exit status; the other
  // figures show whether the kills landed inside writes often enough to mean something.
  return torn == 0 && rounds_over_one_temporary == 0 ? 0 : 1;
}
