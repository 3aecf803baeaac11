// Records that cross the wire between the program and the server.
//
// Plain values owned by whoever decoded or built them; none is shared
// between threads. Readers and writers follow base/json.h: unknown keys are
// ignored, missing or null keys leave a field empty, a wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// The server's record of one file.
struct FileInfo {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Hash;
  int64_t Size = 0;
  int64_t Version = 0;
  std::string OwnerID;
  std::string FolderID;
  std::string UpdatedAt;
};

// One folder of the server's Merkle tree.
struct MerkleNode {
  std::string FolderID;
  std::string Path;
  std::string MerkleHash;
  std::vector<MerkleNode> Children;
};

}  // namespace quorvel
