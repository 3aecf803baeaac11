// The state file's text, written from and read into the state store's own
// form of the state (StoredState), in pieces.
//
// Writing hands the text on in pieces of a bounded size as it is made, so
// that a state of any size is saved without its whole text in memory; the
// bytes are those encodeSyncState (state.h) describes. Reading takes the
// text piece by piece through JsonScanner straight into the path table.
//
// Functions are thread-safe; they touch only their arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "synccore/state/path_table.h"

namespace quorvel {

struct SyncState;

// Everything the state file holds, as the state store keeps it.
struct StoredState {
  std::string LastEventID;
  std::optional<std::map<std::string, std::string>> FolderMerkleHashes;
  PathTable Paths;
};

SyncState toSyncState(const StoredState& s);
StoredState toStoredState(const SyncState& s);

// Text made in pieces: the writer appends to out() and calls endRecord()
// after each record, which hands the text on once a piece is full.
class TextSink {
 public:
  using HandOn = std::function<Result<>(std::string_view piece)>;

  // Keeps the whole text (text()).
  TextSink() = default;
  // Hands the text on whenever it holds `piece` bytes or more.
  TextSink(size_t piece, HandOn handOn);

  std::string& out() { return text_; }
  // False once handing on failed: the writer stops.
  bool endRecord() { return text_.size() < piece_ || handOnText(); }
  // Hands on what is left; the first failure, if any.
  Result<> finish();
  // The whole text of a sink that keeps it.
  std::string take() { return std::move(text_); }

 private:
  bool handOnText();

  std::string text_;
  size_t piece_ = static_cast<size_t>(-1);
  HandOn handOn_;
  std::optional<Error> failed_;
};

// Writes the state file text of s into sink; the sink's failure, if any.
Result<> writeStateText(const StoredState& s, TextSink& sink);

// Where state file text is read from: in pieces, and once more whole for
// the library's parser when the scanner refuses it.
class StateTextSource {
 public:
  virtual ~StateTextSource() = default;
  // As JsonScanner::Read.
  virtual Result<size_t> read(char* into, size_t room) = 0;
  // The whole text from its start.
  virtual Result<std::string> whole() = 0;
};

// State file text in memory, handed out at most `piece` bytes a read.
class TextSource final : public StateTextSource {
 public:
  explicit TextSource(std::string_view text, size_t piece = static_cast<size_t>(-1))
      : text_(text), piece_(piece) {}
  Result<size_t> read(char* into, size_t room) override;
  Result<std::string> whole() override { return std::string(text_); }

 private:
  std::string_view text_;
  size_t piece_;
  size_t at_ = 0;
};

// Decodes state file text into `state`, extending it as
// decodeSyncStateInto (state.h) describes; errors of the source are
// returned as they are.
Result<> readStateText(StateTextSource& source, StoredState& state);

}  // namespace quorvel
