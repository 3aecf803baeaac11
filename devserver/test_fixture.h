// A running in-process server with one signed-in user, for the server's
// tests. Header-only, test use only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "devserver/server.h"
#include "devserver/test_http.h"

namespace quorvel::devserver::testing {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }

  void startServer(const std::string& dataDir, Options o = {}) {
    o.dataDir = dataDir;
    o.fixedCode = "123456";
    o.testHooks = true;
    auto started = Server::Start(o);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    token = server->issueToken("alice@example.com").value();
    http = std::make_unique<TestHttp>(server->url(), token);
  }

  // Creates (or finds) a folder; its ID.
  std::string folder(const std::string& name, const std::string& parentId = "") {
    nlohmann::json body = {{"name", name}};
    if (!parentId.empty()) body["parent_id"] = parentId;
    HttpResult r = http->post("/api/folders", body);
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.status << " " << r.body;
    return r.json().value("id", "");
  }

  // Stores content as folderId/path through upload init and, when the
  // server asks for it, the chunk upload; the file record.
  nlohmann::json upload(const std::string& folderId, const std::string& path,
                        const std::string& content, int64_t baseVersion = 0) {
    HttpResult init =
        http->post("/api/sync/upload/init", nlohmann::json{{"path", path},
                                                           {"folder_id", folderId},
                                                           {"hash", sha256Hex(content)},
                                                           {"size", content.size()},
                                                           {"base_version", baseVersion}});
    EXPECT_EQ(init.status, 200) << init.body;
    nlohmann::json answer = init.json();
    if (answer.value("status", "") == "exists") return answer["file"];
    HttpResult chunk = http->uploadChunk(answer.value("upload_id", ""), content);
    EXPECT_EQ(chunk.status, 200) << chunk.body;
    return chunk.json()["file"];
  }

  std::unique_ptr<Server> server;
  std::string token;
  std::unique_ptr<TestHttp> http;
};

}  // namespace quorvel::devserver::testing
