// Downloading a file with a piece index as the pieces the folder does not already hold: the
// index fetched and checked against the release, the current file at the destination chunked
// (read only), and a partial assembly of a stopped update taken up where it ended. Assemblies
// live in one folder below the root, each named for its file, until the file is installed or
// the next update clears them. No shared state; callable from any thread, one call per file.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/release.h"
#include "launcher/core/source/fetcher.h"

namespace vy::core {

// Where assemblies live, relative to the root.
inline constexpr std::string_view kPartialFolder = ".vylauncher/partial";

// The assembly's name of a file: its wanted hash and a hash of where it installs, so that two
// paths with the same content never share one.
[[nodiscard]] std::string partialNameOf(const File& file);

// Below this many bytes a file's pieces found on disk are not worth their requests: the file
// is downloaded whole, as without an index.
inline constexpr std::int64_t kMinPieceReuseBytes = 256 * 1024;

// What one more request costs, in bytes the link could have carried meanwhile: a round trip
// shared by kPieceSlots requests in flight, about 40 ms at 100 Mbit/s or 10 ms at 1 Gbit/s
// (bench/delta_install). A file comes in pieces only when the pieces it lacks, with their
// requests and the index's at this price, cost less than the whole file.
inline constexpr std::int64_t kRequestBytes = 128 * 1024;

// The largest piece index a survey reads: some 466,000 pieces, beyond what the largest file
// with pieces has at the publisher's usual piece size. A file with a larger one comes whole.
inline constexpr std::int64_t kMaxSurveyedIndexBytes = 16 * 1024 * 1024;

// What the surveys of one plan may read of piece indexes in all: each survey is held until its
// file is installed. Files past it come whole.
inline constexpr std::int64_t kSurveyedIndexBudget = 2 * kMaxSurveyedIndexBytes;

// Pieces fetched at once for one file.
inline constexpr int kPieceSlots = 8;

// What the folder holds of one file's pieces, found before anything is written.
struct pieceSurvey {
  delta::ChunkIndex index;
  std::vector<std::int64_t> offsets;    // where each piece begins in the wanted file
  std::vector<std::int64_t> oldOffset;  // where the current file holds it, or -1
  std::int64_t oldBytes = 0;            // the bytes of the pieces the current file holds
  std::int64_t partialBytes = 0;        // of those still missing, the bytes the assembly holds
  std::int64_t fetchPieces = 0;         // the distinct pieces neither holds: one request each
  // Bytes of the pieces that must come over the network.
  [[nodiscard]] std::int64_t fetchBytes() const { return index.fileSize - oldBytes - partialBytes; }
  // Whether the pieces found are worth their requests.
  [[nodiscard]] bool worthIt() const {
    return oldBytes + partialBytes >= kMinPieceReuseBytes &&
           fetchBytes() + (fetchPieces + 1) * kRequestBytes < index.fileSize;
  }
};

// Fetches file's index (bounded by the signed size, checked against the signed hash, decoded
// with the file's size) and finds the pieces of the current file at the destination and of a
// partial assembly. Nothing is fetched when neither exists: that fails at once, for the
// caller to download the file whole. file.Chunks must be set.
[[nodiscard]] Result<pieceSurvey> surveyPieces(std::string_view root, const File& file, fetcher& source,
                                               std::stop_token stop = {});

// An assembly complete and checked: its descriptor (open for writing, at any position), its
// name and the folder that holds it.
struct assembledFile {
  UniqueFd fd;
  UniqueFd folder;
  std::string name;
  std::string path;          // for messages
  std::int64_t fetched = 0;  // bytes that came over the network
};

// Builds the file in its assembly from survey: pieces it holds stay, pieces of the current
// file are copied by offset (each checked again), the others fetched kPieceSlots at a time,
// decoded and checked, each written at its place. Then the whole file is checked against the
// release's size and hash; a wrong assembly is removed. A stop or any other failure leaves the
// assembly for the next attempt. destFolder is the open folder of the destination; an
// assembly folder on another device than it fails at once (the rename could not cross).
[[nodiscard]] Result<assembledFile> assemblePieces(std::string_view root, const File& file, int destFolder,
                                                   const std::string& destName, const pieceSurvey& survey,
                                                   fetcher& source, std::stop_token stop = {});

// Removes the assemblies that keep is not holding on to: the names partialNameOf gives for
// keep's files stay, everything else in the assembly folder goes (regular files only). The
// folder itself goes once empty. Returns the removal failures joined, if any.
[[nodiscard]] Status removePartials(std::string_view root, const std::vector<File>& keep);

}  // namespace vy::core
