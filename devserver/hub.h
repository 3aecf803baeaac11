// The notification hub: every open notification channel by user, and the
// messages that travel on them.
//
// A channel registers itself when its handshake starts and unregisters when
// it ends; the hub holds only weak references, so a channel's lifetime is
// its own. notify() hands each of the user's channels a copy of the message
// (Channel::send must not block). Thread-safe: every method may be called
// from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quorvel::devserver {

class Channel {
 public:
  virtual ~Channel() = default;
  // Queues one message (text unless binary); returns at once.
  virtual void send(std::string text, bool binary = false) = 0;
  // Drops the connection, as a network loss would.
  virtual void close() = 0;
};

// The event of one stored or deleted file, as the channel carries it.
struct FileEvent {
  std::string fileId;
  std::string folderId;
  std::string action;  // "create", "update" or "delete"
  std::string path;    // path within the folder
  std::string hash;
  int64_t version = 0;
  std::string userId;
};

class Hub {
 public:
  void add(const std::string& userId, const std::shared_ptr<Channel>& channel);
  void remove(const Channel* channel);

  // Sends a "file_changed" message with the event to each of the user's
  // channels.
  void notifyFileChanged(const FileEvent& event);
  // Sends payload unchanged on every open channel of every user.
  void broadcast(const std::string& payload, bool binary);
  void closeAll();
  size_t channelCount(const std::string& userId);

  // The answer to a message that a client sent: "pong" to a "ping", nothing
  // to anything else.
  static std::optional<std::string> replyTo(std::string_view message);

 private:
  std::vector<std::shared_ptr<Channel>> channelsOf(const std::string& userId);
  std::vector<std::shared_ptr<Channel>> allChannels();

  std::mutex mu_;
  // Guarded by mu_: the open channels of each user.
  std::map<std::string, std::vector<std::weak_ptr<Channel>>> channels_;
};

}  // namespace quorvel::devserver
