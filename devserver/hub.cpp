/*
 * Keeps the channels of each user and fans messages out to them. Sending and closing take two
 * steps: under mu_ the weak references become strong ones, then the lock is released and the calls
 * are made on that snapshot. A channel therefore stays alive while it is called, and one that
 * calls remove() from inside send() or close() does not deadlock on the mutex. A channel added
 * after the snapshot misses that message.
 */
#include "devserver/hub.h"

#include <algorithm>

#include "devserver/json_writer.h"
#include "devserver/util.h"

namespace quorvel::devserver {

void Hub::add(const std::string& userId, const std::shared_ptr<Channel>& channel) {
  std::lock_guard lock(mu_);
  channels_[userId].push_back(channel);
}

// Searches every user's list, since the caller gives only the pointer. Expired references met on
// the way are dropped too.
void Hub::remove(const Channel* channel) {
  std::lock_guard lock(mu_);
  for (auto it = channels_.begin(); it != channels_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const std::weak_ptr<Channel>& w) {
      auto c = w.lock();
      return !c || c.get() == channel;
    });
    // erase() returns the next entry, so the loop goes on with a valid iterator, and users without
    // channels leave the map.
    it = list.empty() ? channels_.erase(it) : std::next(it);
  }
}

std::vector<std::shared_ptr<Channel>> Hub::channelsOf(const std::string& userId) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Channel>> out;
  auto it = channels_.find(userId);
  if (it == channels_.end()) return out;
  for (const auto& w : it->second) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

void Hub::notifyFileChanged(const FileEvent& event) {
  auto channels = channelsOf(event.userId);
  if (channels.empty()) return;
  std::string text;
  text.reserve(400);
  JsonWriter w(text);
  w.beginObject().field("type", "file_changed").key("event").beginObject();
  w.field("id", randomHex(16))
      .field("file_id", event.fileId)
      .field("folder_id", event.folderId)
      .field("action", event.action)
      .field("path", event.path)
      .field("hash", event.hash)
      .field("version", event.version)
      .field("user_id", event.userId)
      .field("timestamp", nowRfc3339());
  w.endObject().endObject();
  // The text is built once, so all of the user's channels get the same event id and timestamp.
  for (const auto& c : channels) c->send(text);
}

std::vector<std::shared_ptr<Channel>> Hub::allChannels() {
  std::vector<std::shared_ptr<Channel>> all;
  std::lock_guard lock(mu_);
  for (const auto& [user, list] : channels_) {
    for (const auto& w : list) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
  }
  return all;
}

void Hub::broadcast(const std::string& payload, bool binary) {
  for (const auto& c : allChannels()) c->send(payload, binary);
}

void Hub::closeAll() {
  for (const auto& c : allChannels()) c->close();
}

size_t Hub::channelCount(const std::string& userId) {
  return channelsOf(userId).size();
}

std::optional<std::string> Hub::replyTo(std::string_view message) {
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = parsed->find("type");
  // The type must be known to be a string before it is compared; a message such as {"type":1} gets
  // no answer.
  if (type == parsed->end() || !type->is_string() || *type != "ping") return std::nullopt;
  return std::string(R"({"type":"pong"})");
}

}  // namespace quorvel::devserver
