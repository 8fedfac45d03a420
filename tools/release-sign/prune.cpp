#include "tools/release-sign/prune.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fan_out.h"
#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/platform/retry_eintr.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/release.h"
#include "tools/release-sign/activity.h"
#include "tools/release-sign/target_lock.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;
namespace fs = std::filesystem;

// The asset client's limit for a release envelope.
constexpr std::int64_t kMaxEnvelope = 64 * 1024 * 1024;

constexpr std::string_view kHelp =

    "usage: vy-release-sign prune OUT --keep N\n"
    "       vy-release-sign prune s3://BUCKET/PREFIX --keep N [--endpoint URL]\n"
    "       either with --dry-run\n"
    "\n"
    "Removes from a published tree what no kept release needs. For every channel the\n"
    "N releases (N at least 1) with the highest sequences in OUT/history/<channel>/\n"
    "are kept, and so is the live OUT/v1/<channel>/release; the other history entries\n"
    "are removed, and so is every object OUT/objects/<sha256> that no kept release\n"
    "lists. Every history entry and live release is read first: one that cannot be\n"
    "read makes prune refuse and remove nothing. Links are never followed, entries of\n"
    "objects/ that are not plain files named by a SHA-256 are left alone, and entries\n"
    "of OUT/files/<channel>/ go when no kept release lists their path (not for a\n"
    "channel that also holds launcher content). It takes the target's lock, as\n"
    "publish does. Piece indexes OUT/indexes/<sha256> that no kept release names are\n"
    "removed, and so are pieces OUT/chunks/<sha256> that no kept index lists; when an\n"
    "index of a kept release is missing or cannot be read, every piece is kept. In a\n"
    "bucket (the store from --endpoint URL or AWS_ENDPOINT_URL, the keys as for\n"
    "publish) the same, listed and deleted through the store's API. What killed\n"
    "publishes left goes too once it is older than 6 hours: temporaries (.vypub-*,\n"
    "*.tmp) in a folder, incomplete multipart uploads in a bucket. With --dry-run,\n"
    "prune reads and judges everything the same way and prints what it would remove,\n"
    "and removes nothing.\n";

using Entry = core::FolderEntry;

// The entries of an open folder in name order, each described without following it.
core::Result<std::vector<Entry>> listFolder(const core::FolderFd& folder, const std::string& shown) {
  return core::listFolder(folder.get(), shown, core::EntryDetail::Stat);
}

// A folder below out, or none when it does not exist; a link or a file there is an error.
core::Result<std::optional<core::FolderFd>> openOptional(const std::string& out, const std::string& rel) {
  auto fd = core::openBeneath(out, rel);
  if (!fd) {
    if (fd.error().sysErrno() == ENOENT) return std::optional<core::FolderFd>();
    return fail(fd.error());
  }
  return std::optional<core::FolderFd>(std::move(*fd));
}

// A release exactly as a launcher would take it from the envelope, signature aside (prune has
// no keys; what it needs is the file list).
core::Result<core::Release> releaseOf(const std::string& path, const std::string& text) {
  auto envelope = core::decodeEnvelope(text);
  if (!envelope) return fail(core::prefixed(path + ": parse release envelope", envelope.error()));
  auto raw = core::base64Decode(envelope->Release);
  if (!raw) return fail(Error(path + ": release is not base64"));
  auto release = core::decodeValidRelease(core::asText(*raw));
  if (!release) return fail(core::prefixed(path, release.error()));
  return release;
}

core::Result<core::Release> readRelease(const std::string& path) {
  auto text = core::readSmallFile(path, kMaxEnvelope, core::FollowLinks::No);
  if (!text) return fail(text.error());
  return releaseOf(path, *text);
}

bool isObjectName(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lowerHex(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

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
  std::optional<core::FolderFd> history;
  std::map<std::uint64_t, core::Release> entries;  // by sequence
  std::optional<core::Release> live;
  bool content = false;  // launcher content shares the channel: its files/ are not ours to judge
};

Error refused(const Error& why) { return core::prefixed("nothing was pruned", why); }

struct Judged {
  std::set<std::string> referenced;  // objects a kept release lists
  std::map<std::string, std::pair<std::int64_t, std::int64_t>>
      indexes;                                                // named by a kept release: sizes of index, file
  std::map<std::string, std::vector<std::uint64_t>> dropped;  // history entries to remove, by channel
  std::map<std::string, std::set<std::string>> paths;         // files/ entries a kept release lists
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

// The whole regular file name in the folder open at folder, of at most limit bytes; never a link.
core::Result<std::string> readAt(const core::FolderFd& folder, const std::string& name, std::int64_t limit,
                                 const std::string& shown) {
  const core::UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(core::lastSysError("open", shown));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(core::lastSysError("stat", shown));
  if (!S_ISREG(st.st_mode)) return fail(Error(shown + " is not a plain file"));
  if (st.st_size > limit)
    return fail(Error(fmt::format("{} is {} bytes, more than the {} named", shown, st.st_size, limit)));
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = core::retryOnEintr([&] { return ::read(fd.get(), bytes.data() + have, bytes.size() - have); });
    if (n < 0) return fail(core::lastSysError("read", shown));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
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

// files/<channel>/ of the channels with releases: the entries no kept release lists go (their
// bytes are the newest of a dropped path). Links, temporaries and anything not a plain file stay.
core::Status sweepEntries(int folder, const std::string& rel, const std::string& shown,
                          const std::set<std::string>& keep, bool dryRun, int depth, PruneReport& report) {
  auto entries = core::listFolder(folder, shown, core::EntryDetail::Stat);
  if (!entries) return fail(entries.error());
  for (const Entry& e : *entries) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (S_ISDIR(e.info.st_mode)) {
      if (depth >= 64) continue;
      const core::UniqueFd sub(::openat(folder, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return fail(core::lastSysError("open", shown + "/" + e.name));
      if (auto st = sweepEntries(sub.get(), path, shown + "/" + e.name, keep, dryRun, depth + 1, report); !st)
        return st;
      continue;
    }
    if (!S_ISREG(e.info.st_mode) || isTemporaryName(e.name) || keep.contains(path)) continue;
    if (!dryRun && ::unlinkat(folder, e.name.c_str(), 0) != 0)
      return fail(core::lastSysError("remove", shown + "/" + e.name));
    ++report.removedEntries;
    report.removedEntryBytes += e.info.st_size;
  }
  return {};
}

core::Status pruneEntries(const std::string& out, const std::map<std::string, Channel>& channels, const Judged& judged,
                          bool dryRun, PruneReport& report) {
  for (const auto& [name, c] : channels) {
    if (c.content || !judged.paths.contains(name)) continue;
    auto fd = openOptional(out, "files/" + name);
    if (!fd) return fail(fd.error());
    if (!*fd) continue;
    const std::string shown = out + (out.ends_with('/') ? "" : "/") + "files/" + name;
    if (auto st = sweepEntries((*fd)->get(), "", shown, judged.paths.at(name), dryRun, 0, report); !st) return st;
  }
  return {};
}

}  // namespace

core::Status pruneTree(const std::string& out, std::size_t keep, PruneReport& report, bool dryRun) {
  report.dryRun = dryRun;
  const auto removeAt = [dryRun](int folder, const std::string& name) {
    return dryRun ? 0 : ::unlinkat(folder, name.c_str(), 0);
  };
  if (keep < 1) return fail(Error("prune keeps at least 1 release per channel"));
  const auto shown = [&](const std::string& rel) { return out + (out.ends_with('/') ? "" : "/") + rel; };
  std::map<std::string, Channel> channels;

  // Everything is read and judged before the first removal.
  auto history = openOptional(out, "history");
  if (!history) return fail(refused(history.error()));
  if (*history) {
    auto names = listFolder(**history, shown("history"));
    if (!names) return fail(refused(names.error()));
    for (const Entry& ch : *names) {
      const std::string rel = "history/" + ch.name;
      if (!S_ISDIR(ch.info.st_mode)) return fail(refused(Error(shown(rel) + " is not a channel folder")));
      auto fd = core::openBeneath(out, rel);
      if (!fd) return fail(refused(fd.error()));
      auto entries = listFolder(*fd, shown(rel));
      if (!entries) return fail(refused(entries.error()));
      Channel& c = channels[ch.name];
      for (const Entry& e : *entries) {
        const std::string path = shown(rel + "/" + e.name);
        // What a killed publish left is no history entry; it goes once it is old.
        if (S_ISREG(e.info.st_mode) && isTemporaryName(e.name)) continue;
        const auto seq = sequenceOf(e.name);
        if (!seq || !S_ISREG(e.info.st_mode)) {
          return fail(refused(Error(path + " is not a history entry (a file named <sequence>.json)")));
        }
        auto release = readRelease(path);
        if (!release) return fail(refused(release.error()));
        if (release->Channel != ch.name || release->Sequence != *seq) {
          return fail(refused(Error(fmt::format("{} holds release #{} of channel {}", path, release->Sequence,
                                                core::quote(release->Channel)))));
        }
        c.entries.emplace(*seq, std::move(*release));
      }
      c.history = std::move(*fd);
    }
  }

  auto live = openOptional(out, "v1");
  if (!live) return fail(refused(live.error()));
  if (*live) {
    auto names = listFolder(**live, shown("v1"));
    if (!names) return fail(refused(names.error()));
    for (const Entry& ch : *names) {
      const std::string rel = "v1/" + ch.name;
      if (S_ISLNK(ch.info.st_mode)) return fail(refused(Error(shown(rel) + " is a symbolic link")));
      if (!S_ISDIR(ch.info.st_mode)) continue;
      auto fd = core::openBeneath(out, rel);
      if (!fd) return fail(refused(fd.error()));
      struct stat st {};
      const bool content = ::fstatat(fd->get(), "content", &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (content) channels[ch.name].content = true;
      if (::fstatat(fd->get(), "release", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // a content channel
        return fail(refused(core::lastSysError("stat", shown(rel + "/release"))));
      }
      auto release = readRelease(shown(rel + "/release"));
      if (!release) return fail(refused(release.error()));
      if (release->Channel != ch.name) {
        return fail(refused(Error(
            fmt::format("{} is a release of channel {}", shown(rel + "/release"), core::quote(release->Channel)))));
      }
      channels[ch.name].live = std::move(*release);
    }
  }

  Judged judged = judge(channels, keep);
  if (!judged.anyRelease) {
    return fail(refused(Error(out + " holds no published release (no history/<channel>/ entry and no "
                                    "v1/<channel>/release)")));
  }
  const std::set<std::string>& referenced = judged.referenced;
  const auto& dropped = judged.dropped;

  auto objects = openOptional(out, "objects");
  if (!objects) return fail(refused(objects.error()));
  std::vector<Entry> objectEntries;
  if (*objects) {
    auto names = listFolder(**objects, shown("objects"));
    if (!names) return fail(refused(names.error()));
    objectEntries = std::move(*names);
  }

  std::vector<Entry> indexEntries, pieceEntries;
  auto indexFolder = openOptional(out, "indexes");
  if (!indexFolder) return fail(refused(indexFolder.error()));
  auto pieceFolder = openOptional(out, "chunks");
  if (!pieceFolder) return fail(refused(pieceFolder.error()));
  for (auto [folder, entries, name] :
       {std::tuple{&*indexFolder, &indexEntries, "indexes"}, std::tuple{&*pieceFolder, &pieceEntries, "chunks"}}) {
    if (!*folder) continue;
    auto names = listFolder(**folder, shown(name));
    if (!names) return fail(refused(names.error()));
    *entries = std::move(*names);
  }
  report.pieces = *indexFolder || *pieceFolder || !judged.indexes.empty();
  const std::set<std::string> keptPieces = piecesOfKept(
      judged,
      [&](const std::string& name, std::int64_t size) -> core::Result<std::string> {
        if (!*indexFolder) return fail(Error(shown("indexes/" + name) + " is missing"));
        return readAt(**indexFolder, name, size, shown("indexes/" + name));
      },
      &report.keptEveryPiece);

  // History first: should a removal fail, what remains are unlisted objects, which the next
  // prune removes, never a listed release whose objects are gone.
  for (const auto& [name, seqs] : dropped) {
    const core::FolderFd& fd = *channels.at(name).history;
    for (const std::uint64_t seq : seqs) {
      const std::string entry = std::to_string(seq) + ".json";
      const std::string rel = "history/" + name + "/" + entry;
      if (removeAt(fd.get(), entry) != 0) return fail(core::lastSysError("remove", shown(rel)));
      report.removedHistory.push_back(rel);
    }
  }
  for (const Entry& e : objectEntries) {
    const std::string rel = "objects/" + e.name;
    if (!S_ISREG(e.info.st_mode)) {
      report.leftAlone.push_back(rel + " (" + (S_ISLNK(e.info.st_mode) ? "a symbolic link" : "not a plain file") + ")");
      continue;
    }
    if (!isObjectName(e.name)) {
      report.leftAlone.push_back(rel + " (not named by a SHA-256)");
      continue;
    }
    if (referenced.contains(e.name)) {
      ++report.keptObjects;
      continue;
    }
    if (removeAt((*objects)->get(), e.name) != 0) return fail(core::lastSysError("remove", shown(rel)));
    report.removedObjects.push_back(rel);
    report.removedBytes += e.info.st_size;
  }
  // Indexes before pieces: an index that stays never names a piece that went.
  for (const bool isIndex : {true, false}) {
    const std::string folder = isIndex ? "indexes" : "chunks";
    for (const Entry& e : isIndex ? indexEntries : pieceEntries) {
      const std::string rel = folder + "/" + e.name;
      if (!S_ISREG(e.info.st_mode)) {
        report.leftAlone.push_back(rel + " (" + (S_ISLNK(e.info.st_mode) ? "a symbolic link" : "not a plain file") +
                                   ")");
        continue;
      }
      if (!isObjectName(e.name)) {
        report.leftAlone.push_back(rel + " (not named by a SHA-256)");
        continue;
      }
      const bool kept =
          isIndex ? judged.indexes.contains(e.name) : (!report.keptEveryPiece.empty() || keptPieces.contains(e.name));
      if (kept) {
        ++(isIndex ? report.keptIndexes : report.keptPieces);
        continue;
      }
      const int fd = (isIndex ? **indexFolder : **pieceFolder).get();
      if (removeAt(fd, e.name) != 0) return fail(core::lastSysError("remove", shown(rel)));
      if (isIndex) {
        report.removedIndexes.push_back(rel);
      } else {
        ++report.removedPieces;
      }
      report.removedPieceBytes += e.info.st_size;
    }
  }
  if (auto st = pruneEntries(out, channels, judged, dryRun, report); !st) return st;
  return removeStaleTemporaries(out, std::chrono::system_clock::now(), dryRun, report.temporaries);
}

core::Status pruneBucket(const S3Client& client, const std::string& prefix, std::size_t keep, PruneReport& report,
                         bool dryRun) {
  report.dryRun = dryRun;
  const auto remove = [&](const std::string& key) -> core::Status {
    if (dryRun) return {};
    return client.remove(key);
  };
  if (keep < 1) return fail(Error("prune keeps at least 1 release per channel"));
  const std::string where = client.shown(prefix);
  std::map<std::string, Channel> channels;

  // Everything is listed, read and judged before the first deletion.
  auto historyKeys = client.list(prefix + "history/");
  if (!historyKeys) return fail(refused(historyKeys.error()));
  auto liveKeys = client.list(prefix + "v1/");
  if (!liveKeys) return fail(refused(liveKeys.error()));
  struct Doc {
    std::string channel;
    std::optional<std::uint64_t> seq;  // none: the live release
    std::string key;
  };
  std::vector<Doc> docs;
  for (const S3Object& o : *historyKeys) {
    const std::string rel = o.key.substr(prefix.size() + 8);  // after "history/"
    const auto slash = rel.find('/');
    const auto seq = slash == std::string::npos ? std::nullopt : sequenceOf(rel.substr(slash + 1));
    if (!seq || rel.find('/', slash + 1) != std::string::npos) {
      return fail(refused(Error(client.shown(o.key) + " is not a history entry (history/<channel>/<sequence>.json)")));
    }
    docs.push_back({rel.substr(0, slash), seq, o.key});
  }
  std::set<std::string> contentChannels;
  for (const S3Object& o : *liveKeys) {
    const std::string rel = o.key.substr(prefix.size() + 3);  // after "v1/"
    const auto slash = rel.find('/');
    if (slash != std::string::npos && rel.substr(slash + 1) == "content") contentChannels.insert(rel.substr(0, slash));
    if (slash == std::string::npos || rel.substr(slash + 1) != "release") continue;  // content channels
    docs.push_back({rel.substr(0, slash), std::nullopt, o.key});
  }
  std::vector<std::optional<core::Result<core::Release>>> read(docs.size());
  core::Status ran = core::forEachParallel(docs.size(), [&](std::size_t i) {
    auto text = client.get(docs[i].key, kMaxEnvelope);
    if (!text) {
      read[i] = fail(text.error());
    } else if (!*text) {
      read[i] = fail(Error(client.shown(docs[i].key) + " went away while prune read it"));
    } else {
      read[i] = releaseOf(client.shown(docs[i].key), **text);
    }
  });
  if (!ran) return fail(ran.error());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto& release = *read[i];
    if (!release) return fail(refused(release.error()));
    const Doc& d = docs[i];
    if (release->Channel != d.channel || (d.seq && release->Sequence != *d.seq)) {
      return fail(refused(Error(fmt::format("{} holds release #{} of channel {}", client.shown(d.key),
                                            release->Sequence, core::quote(release->Channel)))));
    }
    if (d.seq) {
      channels[d.channel].entries.emplace(*d.seq, std::move(*release));
    } else {
      channels[d.channel].live = std::move(*release);
    }
  }
  const Judged judged = judge(channels, keep);
  if (!judged.anyRelease) {
    return fail(refused(Error(where + " holds no published release (no history/<channel>/ entry and no "
                                      "v1/<channel>/release)")));
  }
  auto objects = client.list(prefix + "objects/");
  if (!objects) return fail(refused(objects.error()));
  auto indexKeys = client.list(prefix + "indexes/");
  if (!indexKeys) return fail(refused(indexKeys.error()));
  auto pieceKeys = client.list(prefix + "chunks/");
  if (!pieceKeys) return fail(refused(pieceKeys.error()));
  report.pieces = !indexKeys->empty() || !pieceKeys->empty() || !judged.indexes.empty();
  const std::set<std::string> keptPieces = piecesOfKept(
      judged,
      [&](const std::string& name, std::int64_t size) -> core::Result<std::string> {
        auto got = client.get(prefix + "indexes/" + name, size);
        if (!got) return fail(got.error());
        if (!*got) return fail(Error(client.shown(prefix + "indexes/" + name) + " is missing"));
        return std::move(**got);
      },
      &report.keptEveryPiece);

  // History first, as in a folder: a failure leaves unlisted objects, never a listed release
  // without its objects.
  for (const auto& [name, seqs] : judged.dropped) {
    for (const std::uint64_t seq : seqs) {
      const std::string rel = "history/" + name + "/" + std::to_string(seq) + ".json";
      if (auto st = remove(prefix + rel); !st) return st;
      report.removedHistory.push_back(rel);
    }
  }
  std::vector<const S3Object*> doomed;
  for (const S3Object& o : *objects) {
    const std::string rel = o.key.substr(prefix.size());
    const std::string name = rel.substr(8);  // after "objects/"
    if (!isObjectName(name)) {
      report.leftAlone.push_back(rel + " (not named by a SHA-256)");
    } else if (judged.referenced.contains(name)) {
      ++report.keptObjects;
    } else {
      doomed.push_back(&o);
    }
  }
  std::vector<std::optional<Error>> errors(doomed.size());
  activity().beginStage("removing objects", static_cast<std::int64_t>(doomed.size()), 0);
  ran = core::forEachParallel(doomed.size(), [&](std::size_t i) {
    if (auto st = remove(doomed[i]->key); !st) {
      errors[i] = st.error();
      return;
    }
    activity().step(1, 0);
    ++activity().removed;
    activity().removedBytes += doomed[i]->size;
  });
  if (!ran) return fail(ran.error());
  std::vector<Error> failed;
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    if (errors[i]) {
      failed.push_back(*errors[i]);
      continue;
    }
    report.removedObjects.push_back(doomed[i]->key.substr(prefix.size()));
    report.removedBytes += doomed[i]->size;
  }
  if (!failed.empty()) return core::joinStatus(std::move(failed));

  // Indexes before pieces, as in a folder.
  for (const bool isIndex : {true, false}) {
    std::vector<const S3Object*> gone;
    for (const S3Object& o : isIndex ? *indexKeys : *pieceKeys) {
      const std::string rel = o.key.substr(prefix.size());
      const std::string name = rel.substr(rel.find('/') + 1);
      if (!isObjectName(name)) {
        report.leftAlone.push_back(rel + " (not named by a SHA-256)");
      } else if (isIndex ? judged.indexes.contains(name)
                         : (!report.keptEveryPiece.empty() || keptPieces.contains(name))) {
        ++(isIndex ? report.keptIndexes : report.keptPieces);
      } else {
        gone.push_back(&o);
      }
    }
    std::vector<std::optional<Error>> goneErrors(gone.size());
    activity().beginStage(isIndex ? "removing indexes" : "removing pieces", static_cast<std::int64_t>(gone.size()), 0);
    ran = core::forEachParallel(gone.size(), [&](std::size_t i) {
      if (auto st = remove(gone[i]->key); !st) {
        goneErrors[i] = st.error();
        return;
      }
      activity().step(1, 0);
      ++activity().removed;
      activity().removedBytes += gone[i]->size;
    });
    if (!ran) return fail(ran.error());
    for (std::size_t i = 0; i < gone.size(); ++i) {
      if (goneErrors[i]) {
        failed.push_back(*goneErrors[i]);
        continue;
      }
      if (isIndex) {
        report.removedIndexes.push_back(gone[i]->key.substr(prefix.size()));
      } else {
        ++report.removedPieces;
      }
      report.removedPieceBytes += gone[i]->size;
    }
    if (!failed.empty()) return core::joinStatus(std::move(failed));
  }
  // files/ entries of paths no kept release lists, per channel with releases (not content's).
  for (const auto& [name, paths] : judged.paths) {
    if (contentChannels.contains(name)) continue;
    const std::string base = prefix + "files/" + name + "/";
    auto entries = client.list(base);
    if (!entries) return fail(entries.error());
    std::vector<const S3Object*> stale;
    for (const S3Object& o : *entries) {
      if (!paths.contains(o.key.substr(base.size()))) stale.push_back(&o);
    }
    std::vector<std::optional<Error>> staleErrors(stale.size());
    ran = core::forEachParallel(stale.size(), [&](std::size_t i) {
      if (auto st = remove(stale[i]->key); !st) staleErrors[i] = st.error();
    });
    if (!ran) return fail(ran.error());
    for (std::size_t i = 0; i < stale.size(); ++i) {
      if (staleErrors[i]) {
        failed.push_back(*staleErrors[i]);
        continue;
      }
      ++report.removedEntries;
      report.removedEntryBytes += stale[i]->size;
    }
    if (!failed.empty()) return core::joinStatus(std::move(failed));
  }
  return abortStaleUploads(client, prefix, std::chrono::system_clock::now(), dryRun, report.uploads);
}

int pruneCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) !=
      args.end()) {
    out << kHelp;
    return 0;
  }
  std::optional<std::string> keepText, endpoint;
  std::vector<std::string> operands;
  bool dryRun = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dry-run") {
      dryRun = true;
    } else if (args[i] == "--keep" && i + 1 < args.size() && !keepText) {
      keepText = args[++i];
    } else if (args[i] == "--endpoint" && i + 1 < args.size() && !endpoint) {
      endpoint = args[++i];
    } else {
      operands.push_back(args[i]);
    }
  }
  std::size_t keep = 0;
  if (keepText) {
    const auto [end, ec] = std::from_chars(keepText->data(), keepText->data() + keepText->size(), keep);
    if (ec != std::errc() || end != keepText->data() + keepText->size() || keep < 1) {
      err << "vy-release-sign: --keep takes a whole number of releases, at least 1\n" << kHelp;
      return 2;
    }
  }
  if (!keepText || operands.size() != 1 || (endpoint && !isS3Url(operands[0]))) {
    err << kHelp;
    return 2;
  }
  PruneReport report;
  core::Status st;
  if (isS3Url(operands[0])) {
    auto where = parseS3Url(operands[0]);
    if (!where) {
      err << "vy-release-sign: " << where.error().text() << '\n' << kHelp;
      return 2;
    }
    auto config = s3ConfigFromEnvironment(endpoint ? &*endpoint : nullptr);
    if (!config) {
      err << "vy-release-sign: " << config.error().text() << '\n';
      return 1;
    }
    const S3Client client(*config, where->bucket);
    // Thousands of deletions take a while: the operator sees them go.
    ProgressReporter progress(err, &err == &std::cerr ? STDERR_FILENO : -1, "prune");
    // A dry run writes nothing, not even a lock.
    core::Result<std::unique_ptr<TargetLock>> lock;
    if (!dryRun) lock = TargetLock::ofBucket(client, where->prefix, "prune");
    st = lock ? pruneBucket(client, where->prefix, keep, report, dryRun) : core::Status(fail(lock.error()));
  } else {
    core::Result<std::unique_ptr<TargetLock>> lock;
    if (!dryRun && fs::is_directory(operands[0])) lock = TargetLock::ofFolder(operands[0], "prune");
    st = lock ? pruneTree(operands[0], keep, report, dryRun) : core::Status(fail(lock.error()));
  }
  const std::string removed = dryRun ? "would remove " : "removed ";
  for (const std::string& r : report.removedHistory) out << removed << r << '\n';
  for (const std::string& r : report.removedObjects) out << removed << r << '\n';
  for (const std::string& r : report.removedIndexes) out << removed << r << '\n';
  for (const std::string& r : report.leftAlone) out << "left alone " << r << '\n';
  if (!st) {
    err << "vy-release-sign: " << st.error().text() << '\n';
    return 1;
  }
  const std::size_t objects = report.removedObjects.size(), entries = report.removedHistory.size();
  out << removed << objects << (objects == 1 ? " object (" : " objects (") << report.removedBytes << " bytes) and "
      << entries << (entries == 1 ? " history entry" : " history entries") << "; kept " << report.keptObjects
      << (report.keptObjects == 1 ? " object\n" : " objects\n");
  if (report.pieces) {
    if (!report.keptEveryPiece.empty()) out << "kept every piece: " << report.keptEveryPiece << '\n';
    const std::size_t pieces = report.removedPieces, indexes = report.removedIndexes.size();
    out << removed << pieces << (pieces == 1 ? " piece and " : " pieces and ") << indexes
        << (indexes == 1 ? " index (" : " indexes (") << report.removedPieceBytes << " bytes); kept "
        << report.keptPieces << (report.keptPieces == 1 ? " piece and " : " pieces and ") << report.keptIndexes
        << (report.keptIndexes == 1 ? " index\n" : " indexes\n");
  }
  if (report.removedEntries > 0) {
    out << removed << report.removedEntries << " files/ entries of paths no kept release lists ("
        << report.removedEntryBytes << " bytes)\n";
  }
  if (report.temporaries.count > 0) {
    out << removed << report.temporaries.count << " temporaries of killed publishes (" << report.temporaries.bytes
        << " bytes)\n";
  }
  if (report.uploads.count > 0) {
    out << (dryRun ? "would abort " : "aborted ") << report.uploads.count
        << " incomplete multipart uploads of killed publishes\n";
  }
  if (dryRun) out << "dry run: nothing was removed\n";
  return 0;
}

}  // namespace vy::sign
