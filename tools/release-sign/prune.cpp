// prune's algorithm, one for every target: list, read and judge everything, then remove what no
// kept release needs, history first.
#include "tools/release-sign/prune.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/fan_out.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/release.h"
#include "tools/release-sign/activity.h"
#include "tools/release-sign/folder_target.h"
#include "tools/release-sign/interrupt.h"
#include "tools/release-sign/s3_target.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;

// history/<this>/ holds the key documents `keys publish` wrote, not releases.
constexpr std::string_view kKeyHistory = "keys";

// The asset client's limit for a release envelope.
constexpr std::int64_t kMaxEnvelope = 64 * 1024 * 1024;

// A release exactly as a launcher would take it from the envelope, signature aside (prune has
// no keys; what it needs is the file list).
core::Result<core::Release> releaseOf(const std::string& path, const std::string& text) {
  // Unwraps in three steps: the envelope, its base64 field, then the release text with full
  // validation. A failure in any step carries the path, so the operator knows which entry stopped
  // the prune.
  auto envelope = core::decodeEnvelope(text);
  if (!envelope) return fail(core::prefixed(path + ": parse release envelope", envelope.error()));
  auto raw = core::base64Decode(envelope->Release);
  if (!raw) return fail(Error(path + ": release is not base64"));
  auto release = core::decodeValidRelease(core::asText(*raw));
  if (!release) return fail(core::prefixed(path, release.error()));
  return release;
}

// Upper-case digits do not count: a file named that way is reported as left alone, not deleted.
bool isObjectName(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Object names are in lower case, but a digest in a release may be spelled with A to F. Without
// this step such a digest would not match its object, and an object still needed would be deleted.
std::string lowerHex(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Gives 12 for "12.json" and nothing for ".json", "x.json", "-1.json" or a number beyond 64 bits.
// The spelling has to be exact because the deletion rebuilds the file name from the number:
// "007.json" would be read as 7 and "7.json" removed in its place.
std::optional<std::uint64_t> sequenceOf(std::string_view name) {
  constexpr std::string_view kExt = ".json";
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - kExt.size());
  std::uint64_t seq = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  // Only the canonical spelling: "007.json" is not what a publish writes.
  if (ec != std::errc() || end != digits.data() + digits.size() || std::to_string(seq) != digits) {
    return std::nullopt;
  }
  return seq;
}

struct Channel {
  std::map<std::uint64_t, core::Release> entries;  // by sequence
  std::optional<core::Release> live;
  bool content = false;  // launcher content shares the channel: its files/ are not ours to judge
};

// Only for failures before the first deletion, since its text would be untrue afterwards.
Error refused(const Error& why) { return core::prefixed("nothing was pruned", why); }

struct Judged {
  std::set<std::string> referenced;  // objects a kept release lists
  std::map<std::string, std::pair<std::int64_t, std::int64_t>>
      indexes;                                                // named by a kept release: sizes of index, file
  std::map<std::string, std::vector<std::uint64_t>> dropped;  // history entries to remove, by channel
  std::map<std::string, std::set<std::string>> paths;         // files/ entries a kept release lists
  // Stays false when no channel has a release at all, for instance when the wrong folder was
  // named. Callers must stop then, because every object would look unneeded.
  bool anyRelease = false;
};

// Keeps per channel the live release and the `keep` highest history entries.
Judged judge(const std::map<std::string, Channel>& channels, std::size_t keep) {
  Judged j;
  for (const auto& [name, c] : channels) {
    const auto keepRelease = [&](const core::Release& r) {
      j.anyRelease = true;
      for (const core::File& f : r.Files) {
        j.paths[name].insert(core::cleanRel(f.Path));
        j.referenced.insert(lowerHex(f.SHA256));
        if (f.Chunks) j.indexes.emplace(lowerHex(f.Chunks->SHA256), std::pair{f.Chunks->Size, f.Size});
      }
    };
    if (c.live) keepRelease(*c.live);
    std::size_t kept = 0;
    for (auto it = c.entries.rbegin(); it != c.entries.rend(); ++it) {
      if (kept < keep || (c.live && c.live->Sequence == it->first)) {
        keepRelease(it->second);
        ++kept;
      } else {
        j.dropped[name].push_back(it->first);
      }
    }
  }
  return j;
}

// The pieces that the indexes of the kept releases list. read(name, size) gives an index
// document's bytes; an index that is missing, unreadable or not what its release names leaves
// the answer empty and *why set: then no piece may go.
template <class Read>
std::set<std::string> piecesOfKept(const Judged& j, const Read& read, std::string* why) {
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> named(j.indexes.begin(), j.indexes.end());
  std::vector<std::vector<std::string>> found(named.size());
  std::vector<std::string> problems(named.size());
  core::Status ran = core::forEachParallel(named.size(), [&](std::size_t i) {
    const auto& [name, sizes] = named[i];
    const core::Result<std::string> doc = read(name, sizes.first);
    std::string problem;
    if (!doc) {
      problem = doc.error().text();
    } else if (static_cast<std::int64_t>(doc->size()) != sizes.first) {
      problem = fmt::format("{} bytes, its release says {}", doc->size(), sizes.first);
    } else if (core::hexEncode(core::sha256(core::asBytes(*doc))) != name) {
      problem = "its bytes do not hash to its name";
    } else if (auto index = core::delta::decodeIndex(core::asBytes(*doc), sizes.second); !index) {
      problem = index.error().text();
    } else {
      for (const core::delta::Piece& p : index->pieces) found[i].push_back(core::hexEncode(p.sha256));
    }
    if (!problem.empty()) problems[i] = "indexes/" + name + " of a kept release cannot be used: " + problem;
  });
  if (!ran) {
    *why = ran.error().text();
    return {};
  }
  std::set<std::string> pieces;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (!problems[i].empty()) {
      *why = problems[i];
      return {};
    }
    pieces.insert(found[i].begin(), found[i].end());
  }
  return pieces;
}

using Kind = PublishTarget::Kind;
using Listed = PublishTarget::Listed;

std::string baseName(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// What a listing named: nothing when there was nothing.
const std::vector<Listed>& namesIn(const std::optional<std::vector<Listed>>& listed) {
  static const std::vector<Listed> none;
  return listed ? *listed : none;
}

// Why an entry of objects/, indexes/ or chunks/ is not prune's to judge, or "" when it is.
std::string notOurs(const Listed& e) {
  if (e.kind == Kind::Link) return "a symbolic link";
  if (e.kind != Kind::File) return "not a plain file";
  if (!isObjectName(e.name)) return "not named by a SHA-256";
  return "";
}

// A document prune reads before it judges: a history entry or a live release.
struct Doc {
  std::string channel;
  std::optional<std::uint64_t> seq;  // none: the live release
  std::string key;
};

// The history entries and live releases below history/ and v1/, and the channels that also
// hold launcher content; a name that is no history entry makes prune refuse.
core::Status findDocs(PublishTarget& target, std::map<std::string, Channel>& channels, std::vector<Doc>& docs) {
  auto history = target.listBelow("history", true);
  if (!history) return fail(refused(history.error()));
  for (const Listed& e : namesIn(*history)) {
    // The key documents' chain, which launchers follow from their built-in roots: never pruned.
    if (e.name == kKeyHistory || e.name.starts_with(std::string(kKeyHistory) + "/")) continue;
    const std::string key = "history/" + e.name;
    const auto slash = e.name.find('/');
    if (slash == std::string::npos) {
      if (e.kind != Kind::Folder) return fail(refused(Error(target.shown(key) + " is not a channel folder")));
      channels[e.name];
      continue;
    }
    // What a killed publish left is no history entry; it goes once it is old.
    if (e.kind == Kind::File && isTemporaryName(baseName(e.name))) continue;
    const std::string entry = e.name.substr(slash + 1);
    const auto seq = entry.find('/') == std::string::npos ? sequenceOf(entry) : std::nullopt;
    if (!seq || e.kind != Kind::File) {
      return fail(refused(Error(target.shown(key) + " is not a history entry (a file named <sequence>.json)")));
    }
    docs.push_back({e.name.substr(0, slash), seq, key});
  }
  auto live = target.listBelow("v1", true);
  if (!live) return fail(refused(live.error()));
  for (const Listed& e : namesIn(*live)) {
    const auto slash = e.name.find('/');
    if (slash == std::string::npos) {
      if (e.kind == Kind::Link) return fail(refused(Error(target.shown("v1/" + e.name) + " is a symbolic link")));
      continue;
    }
    const std::string channel = e.name.substr(0, slash), rest = e.name.substr(slash + 1);
    if (rest == "content") channels[channel].content = true;
    if (rest == "release") docs.push_back({channel, std::nullopt, "v1/" + e.name});
  }
  return {};
}

// Every history entry and live release, read in parallel and checked against where it stands.
core::Status readDocs(PublishTarget& target, const std::vector<Doc>& docs, std::map<std::string, Channel>& channels) {
  std::vector<std::optional<core::Result<core::Release>>> read(docs.size());
  core::Status ran = core::forEachParallel(docs.size(), [&](std::size_t i) {
    auto text = target.readListed(docs[i].key, kMaxEnvelope);
    read[i] = text ? releaseOf(target.shown(docs[i].key), *text) : core::Result<core::Release>(fail(text.error()));
  });
  if (!ran) return fail(ran.error());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto& release = *read[i];
    if (!release) return fail(refused(release.error()));
    const Doc& d = docs[i];
    if (!d.seq && release->Channel != d.channel) {
      return fail(refused(
          Error(fmt::format("{} is a release of channel {}", target.shown(d.key), core::quote(release->Channel)))));
    }
    if (release->Channel != d.channel || (d.seq && release->Sequence != *d.seq)) {
      return fail(refused(Error(fmt::format("{} holds release #{} of channel {}", target.shown(d.key),
                                            release->Sequence, core::quote(release->Channel)))));
    }
    if (d.seq) {
      channels[d.channel].entries.emplace(*d.seq, std::move(*release));
    } else {
      channels[d.channel].live = std::move(*release);
    }
  }
  return {};
}

// A listing of a folder that must be read before anything goes; none when it is not there.
core::Result<std::optional<std::vector<Listed>>> listBeforeRemoving(PublishTarget& target, const std::string& folder,
                                                                    bool deep) {
  auto listed = target.listBelow(folder, deep);
  if (!listed) return fail(refused(listed.error()));
  return listed;
}

// Removes folder/<name> of every entry in doomed, in parallel; gone(entry) records each one that
// went. Every failure is returned, not only the first; after Ctrl-C no further removal starts,
// and ErrInterrupted is returned once what went is recorded.
template <class Gone>
core::Status removeAll(PublishTarget& target, const std::string& folder, const std::vector<const Listed*>& doomed,
                       bool dryRun, const char* stage, const Gone& gone) {
  std::vector<std::optional<Error>> errors(doomed.size());
  std::vector<char> done(doomed.size(), 0);
  if (stage != nullptr) activity().beginStage(stage, static_cast<std::int64_t>(doomed.size()), 0);
  const core::Status ran = core::forEachIndex(
      doomed.size(), {.workers = core::hardwareWorkers(1, 16)}, [&](std::size_t i, const std::stop_token&) {
        if (auto st = stopIfInterrupted(); !st) return st;
        if (!dryRun) {
          if (auto st = target.removeListed(folder + "/" + doomed[i]->name); !st) {
            if (core::is(st.error(), ErrInterrupted)) return st;
            errors[i] = st.error();
            return core::Status{};
          }
        }
        done[i] = 1;
        if (stage != nullptr) {
          activity().step(1, 0);
          ++activity().removed;
          activity().removedBytes += doomed[i]->size;
        }
        return core::Status{};
      });
  std::vector<Error> failed;
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    if (errors[i]) failed.push_back(*errors[i]);
    if (done[i] != 0) gone(*doomed[i]);
  }
  if (!ran) return ran;
  if (!failed.empty()) return core::joinStatus(std::move(failed));
  return {};
}

}  // namespace

core::Status prune(PublishTarget& target, const std::string& where, std::size_t keep, PruneReport& report,
                   bool dryRun) {
  report.dryRun = dryRun;
  if (keep < 1) return fail(Error("prune keeps at least 1 release per channel"));

  // Everything is listed, read and judged before the first removal.
  std::map<std::string, Channel> channels;
  std::vector<Doc> docs;
  if (auto st = findDocs(target, channels, docs); !st) return st;
  if (auto st = readDocs(target, docs, channels); !st) return st;
  const Judged judged = judge(channels, keep);
  if (!judged.anyRelease) {
    return fail(refused(Error(where + " holds no published release (no history/<channel>/ entry and no "
                                      "v1/<channel>/release)")));
  }
  auto objects = listBeforeRemoving(target, "objects", false);
  if (!objects) return fail(objects.error());
  auto indexes = listBeforeRemoving(target, "indexes", false);
  if (!indexes) return fail(indexes.error());
  auto pieceNames = listBeforeRemoving(target, "chunks", false);
  if (!pieceNames) return fail(pieceNames.error());
  report.pieces = indexes->has_value() || pieceNames->has_value() || !judged.indexes.empty();
  const std::set<std::string> keptPieces = piecesOfKept(
      judged, [&](const std::string& name, std::int64_t size) { return target.readListed("indexes/" + name, size); },
      &report.keptEveryPiece);

  // History first: should a removal fail, what remains are unlisted objects, which the next
  // prune removes, never a listed release whose objects are gone.
  for (const auto& [name, seqs] : judged.dropped) {
    for (const std::uint64_t seq : seqs) {
      const std::string rel = "history/" + name + "/" + std::to_string(seq) + ".json";
      if (auto st = stopIfInterrupted(); !st) return st;
      if (!dryRun) {
        if (auto st = target.removeListed(rel); !st) return st;
      }
      report.removedHistory.push_back(rel);
    }
  }
  std::vector<const Listed*> doomed;
  for (const Listed& e : namesIn(*objects)) {
    if (const std::string why = notOurs(e); !why.empty()) {
      report.leftAlone.push_back("objects/" + e.name + " (" + why + ")");
    } else if (judged.referenced.contains(e.name)) {
      ++report.keptObjects;
    } else {
      doomed.push_back(&e);
    }
  }
  auto st = removeAll(target, "objects", doomed, dryRun, "removing objects", [&](const Listed& e) {
    report.removedObjects.push_back("objects/" + e.name);
    report.removedBytes += e.size;
  });
  if (!st) return st;

  // Indexes before pieces: an index that stays never names a piece that went.
  for (const bool isIndex : {true, false}) {
    const std::string folder = isIndex ? "indexes" : "chunks";
    std::vector<const Listed*> gone;
    for (const Listed& e : namesIn(isIndex ? *indexes : *pieceNames)) {
      if (const std::string why = notOurs(e); !why.empty()) {
        report.leftAlone.push_back(folder + "/" + e.name + " (" + why + ")");
      } else if (isIndex ? judged.indexes.contains(e.name)
                         : (!report.keptEveryPiece.empty() || keptPieces.contains(e.name))) {
        ++(isIndex ? report.keptIndexes : report.keptPieces);
      } else {
        gone.push_back(&e);
      }
    }
    st =
        removeAll(target, folder, gone, dryRun, isIndex ? "removing indexes" : "removing pieces", [&](const Listed& e) {
          if (isIndex) {
            report.removedIndexes.push_back(folder + "/" + e.name);
          } else {
            ++report.removedPieces;
          }
          report.removedPieceBytes += e.size;
        });
    if (!st) return st;
  }

  // files/<channel>/ of the channels with releases (not content's): the entries no kept release
  // lists go (their bytes are the newest of a dropped path). Links, temporaries and anything not
  // a plain file stay.
  for (const auto& [name, paths] : judged.paths) {
    if (channels.at(name).content) continue;
    const std::string folder = "files/" + name;
    auto entries = target.listBelow(folder, true);
    if (!entries) return fail(entries.error());
    std::vector<const Listed*> stale;
    for (const Listed& e : namesIn(*entries)) {
      if (e.kind == Kind::File && !isTemporaryName(baseName(e.name)) && !paths.contains(e.name)) stale.push_back(&e);
    }
    st = removeAll(target, folder, stale, dryRun, nullptr, [&](const Listed& e) {
      ++report.removedEntries;
      report.removedEntryBytes += e.size;
    });
    if (!st) return st;
  }
  return {};
}

core::Status pruneTree(const std::string& out, std::size_t keep, PruneReport& report, bool dryRun) {
  std::string root = out;
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  FolderTarget target(root);
  if (auto st = prune(target, out, keep, report, dryRun); !st) return st;
  return removeStaleTemporaries(out, std::chrono::system_clock::now(), dryRun, report.temporaries);
}

core::Status pruneBucket(const S3Client& client, const std::string& prefix, std::size_t keep, PruneReport& report,
                         bool dryRun) {
  S3Target target(client, prefix);
  if (auto st = prune(target, client.shown(prefix), keep, report, dryRun); !st) return st;
  return abortStaleUploads(client, prefix, std::chrono::system_clock::now(), dryRun, report.uploads);
}

}  // namespace vy::sign
