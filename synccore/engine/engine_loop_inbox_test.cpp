/*
 * Pushes streams of mixed events into a LoopInbox and checks that pop gives them back in order
 * with the same fields. Events are built from a number alone, so the expected one can be rebuilt
 * after push has moved a result out of the original. Both sides are flattened into a comparable
 * value, since an Inbound holds its notification and result by pointer.
 */
#include "synccore/engine/engine_loop_inbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// An event as the loop reads it, comparable.
struct Seen {
  Inbound::Kind kind;
  std::string text;
  bool nameOnly;
  std::optional<FileChangedEvent> event;
  // The set number stands in for the whole result; results made here carry 2 or more, so 0 can
  // only mean that none came out.
  uint64_t doneSet = 0;

  bool operator==(const Seen&) const = default;
};

Seen seen(const Inbound& in) {
  return {.kind = in.kind,
          .text = in.text,
          .nameOnly = in.nameOnly,
          .event = in.event ? std::optional(*in.event) : std::nullopt,
          .doneSet = in.done ? in.done->set : 0};
}

// Folders and hashes as the server sends them (lower-case hex) and as it
// might (any other text, odd lengths, upper case, none).
FileChangedEvent note(int n) {
  static const std::vector<std::string> kTexts = {
      "863d037f3611a80b6793268751c56ccb",
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "folder-7",
      "abc",
      "ABCDEF",
      "",
      "0g"};
  return {.FolderID = kTexts[static_cast<size_t>(n) % kTexts.size()],
          .Action = n % 3 == 0 ? "delete" : "update",
          .Path = "/dir" + std::to_string(n / 100) + "/file" + std::to_string(n) + ".txt",
          .Hash = kTexts[static_cast<size_t>(n / 3) % kTexts.size()],
          .Version = n * 1000003LL};
}

// Event n of a mixed stream, made afresh each time it is asked for.
Inbound event(int n) {
  switch (n % 5) {
    case 0:
      return {.kind = Inbound::Local,
              .text = "/sync/dir/" + std::string(static_cast<size_t>(n % 40), 'x'),
              .nameOnly = n % 2 == 0};
    case 1:
      return {.kind = Inbound::Remote, .event = std::make_unique<FileChangedEvent>(note(n))};
    case 2:
      return {.kind = Inbound::Done,
              .done = std::make_unique<WorkDone>(WorkDone{.set = static_cast<uint64_t>(n)})};
    case 3:
      return {.kind = Inbound::CatchUp, .text = n % 2 ? "" : "resumed"};
    default:
      return {.kind = n % 2 ? Inbound::Pause : Inbound::FirstCycle};
  }
}

TEST(LoopInboxTest, EventsComeOutAsTheyWentInAcrossBlocks) {
  // Enough events for several blocks, one of them larger than a block.
  constexpr int kEvents = 20000;
  LoopInbox box;
  for (int n = 0; n < kEvents; ++n) {
    Inbound in = event(n);
    // 10000 is a multiple of 5, so this is a Local event; its 131075 bytes of text exceed
    // kInboxBlock and force a block of its own size.
    if (n == kEvents / 2) in.text = std::string(kInboxBlock * 2 + 3, 'L');
    box.push(in);
  }
  EXPECT_EQ(box.size(), static_cast<size_t>(kEvents));
  // One object takes every pop, so a field left over from the event before would show up as a
  // mismatch.
  Inbound out;
  for (int n = 0; n < kEvents; ++n) {
    ASSERT_TRUE(box.pop(out)) << n;
    Inbound want = event(n);
    if (n == kEvents / 2) want.text = std::string(kInboxBlock * 2 + 3, 'L');
    ASSERT_EQ(seen(out), seen(want)) << n;
  }
  EXPECT_FALSE(box.pop(out));
  EXPECT_TRUE(box.empty());
}

TEST(LoopInboxTest, NotificationKeepsWhatTheLoopReads) {
  FileChangedEvent full = note(4);
  // These four fields are not packed, so what comes out must equal note(4), where they are empty.
  full.ID = "evt-1";
  full.FileID = "file-1";
  full.UserID = "user-1";
  full.Timestamp = "2026-01-01T00:00:00Z";
  Inbound in{.kind = Inbound::Remote, .event = std::make_unique<FileChangedEvent>(full)};
  LoopInbox box;
  box.push(in);
  Inbound out{.kind = Inbound::Local, .text = "stale", .nameOnly = true};
  ASSERT_TRUE(box.pop(out));
  ASSERT_TRUE(out.event);
  EXPECT_EQ(*out.event, note(4));
  EXPECT_EQ(out.text, "");
  EXPECT_FALSE(out.nameOnly);
}

TEST(LoopInboxTest, TakenWholeItLeavesAnEmptyInboxThatFillsAgain) {
  LoopInbox box;
  for (int n = 0; n < 12; ++n) {
    Inbound in = event(n);
    box.push(in);
  }
  LoopInbox taken;
  std::swap(taken, box);
  EXPECT_TRUE(box.empty());
  Inbound late = event(2);
  // A Done event, so its result must queue in box alone, apart from those of events 2 and 7 that
  // went with the swap.
  box.push(late);
  Inbound out;
  for (int n = 0; n < 12; ++n) {
    ASSERT_TRUE(taken.pop(out));
    EXPECT_EQ(seen(out), seen(event(n))) << n;
  }
  EXPECT_FALSE(taken.pop(out));
  ASSERT_TRUE(box.pop(out));
  EXPECT_EQ(seen(out), seen(event(2)));
}

}  // namespace
}  // namespace quorvel
