/*
 * Publishes a release into a bucket: each distinct content goes once under objects/, named by its
 * SHA-256, and is then copied on the server to its readable path under files/ and the channel.
 * storeObjects has to succeed before placeFiles, whose copies read the objects it stored. Work
 * runs in parallel over indexes, with each worker putting its error or result in its own slot, and
 * the slots are gathered once all have ended. Real writes first pass a gate that runs once per
 * target; a dry run writes nothing to the store and skips the gate.
 */
#include "tools/release-sign/s3_target.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fan_out.h"
#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/hash_file.h"
#include "tools/release-sign/activity.h"
#include "tools/release-sign/interrupt.h"
#include "tools/release-sign/publish.h"
#include "tools/release-sign/publish_sources.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;
using core::quote;

// An open source file, closed when it goes.
struct Source {
  // Owns the descriptor; fd below is a plain copy for the calls that read, valid as long as this
  // struct lives.
  core::UniqueFd owned;
  int fd = -1;
  std::int64_t size = 0;
  struct stat info {};
};

core::Status openSource(const std::string& path, Source& out) {
  auto opened = core::openRegularFile(path, core::FollowLinks::No);
  if (!opened) return fail(opened.error());
  // Ownership is taken before the regular-file check, so a refused directory or device is closed
  // as well.
  out.owned.reset(opened->fd);
  out.fd = opened->fd;
  out.size = opened->info.st_size;
  out.info = opened->info;
  if (!opened->regular()) return fail(Error(quote(path) + " is not a regular file"));
  return {};
}

// A body whose bytes must hash to want, else the request is abandoned before it completes.
struct CheckedBody {
  S3FileBody body;
  // Null until restart has run, so restart must come before the first see.
  std::unique_ptr<core::Sha256Stream> sha;

  // The callbacks hold this object's address, and mismatch may refer to the caller's locals, so
  // the body must stay in place and be used up before the caller returns.
  CheckedBody(int fd, std::int64_t offset, std::int64_t length, const std::string& want,
              std::function<Error(const std::string&)> mismatch) {
    body.fd = fd;
    body.offset = offset;
    body.length = length;
    body.payloadSha256 = want;
    // A request that is tried again sends its bytes from the start, so the hash must start again
    // too; carrying on would count the first bytes twice and refuse a good file.
    body.restart = [this] { sha = std::make_unique<core::Sha256Stream>(); };
    body.see = [this](const std::uint8_t* p, std::size_t n) { sha->update({p, n}); };
    body.finish = [this, want, mismatch]() -> core::Status {
      const std::string got = sha->finishHex();
      if (got != want) return fail(mismatch(got));
      return {};
    };
  }
  // A copy's callbacks would still feed the hash of the object it was copied from. Declaring these
  // also leaves the type without a move.
  CheckedBody(const CheckedBody&) = delete;
  CheckedBody& operator=(const CheckedBody&) = delete;
};

// Hashes a whole file and each kPartSize part of it.
core::Result<std::pair<std::string, std::vector<std::string>>> hashParts(int fd, const std::string& shown,
                                                                         std::int64_t size) {
  // One read of the file feeds both hashes. A file of two and a half parts gives three part
  // hashes, the last over the half; an empty file gives none, and the hash of no bytes.
  core::Sha256Stream whole;
  std::vector<std::string> parts;
  std::vector<std::uint8_t> buf(1 << 20);
  std::int64_t offset = 0;
  while (offset < size) {
    // Asked once per part, so Ctrl-C does not have to wait for the rest of a large file.
    if (auto st = stopIfInterrupted(); !st) return fail(st.error());
    core::Sha256Stream part;
    const std::int64_t end = std::min(size, offset + S3Target::kPartSize);
    while (offset < end) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - offset, buf.size()));
      auto got = core::readFullAt(fd, {buf.data(), want}, offset, shown);
      if (!got) return fail(got.error());
      const std::size_t n = *got;
      // Zero bytes before the expected end means the file was cut short after it was opened;
      // without this check the loop would never advance.
      if (n == 0) return fail(Error(quote(shown) + " became shorter while it was read"));
      whole.update({buf.data(), n});
      part.update({buf.data(), n});
      offset += static_cast<std::int64_t>(n);
    }
    parts.push_back(part.finishHex());
  }
  return std::pair{whole.finishHex(), std::move(parts)};
}

// What a large object carries from the first pass, which hashes it and starts its upload, to the
// pass that sends parts and the loop that completes or aborts it.
struct Multipart {
  // Borrowed from the list given to storeObjects, which outlives every use here.
  const core::File* file = nullptr;
  std::string source;
  std::string key;
  std::string uploadId;
  // Indexed from 0 while the store numbers parts from 1: part n uses partHashes[n - 1] and etags[n
  // - 1].
  std::vector<std::string> partHashes;
  std::vector<std::string> etags;
  std::string rel;  // for the source cache once it completes
  struct stat info {};
  std::chrono::system_clock::time_point readAt;
};

// At least one slot must hold an error, since the joined result is dereferenced; callers ask
// anyError first.
Error firstOrJoined(std::vector<std::optional<Error>>& errors) {
  std::vector<Error> failed;
  for (auto& e : errors) {
    if (e) failed.push_back(*e);
  }
  return *core::join(std::move(failed));
}

bool anyError(const std::vector<std::optional<Error>>& errors) {
  for (const auto& e : errors) {
    if (e) return true;
  }
  return false;
}

}  // namespace

// An object's name is the hash of its bytes, so what a key holds never needs to change and caches
// may keep it for a year without asking.
std::vector<std::string> s3ObjectHeaders() {
  return {"Content-Type: application/octet-stream", "Cache-Control: public, max-age=31536000, immutable"};
}

// For keys whose content is replaced by later releases: no-cache lets a cache store the answer but
// makes it ask again before each reuse.
std::vector<std::string> s3DocumentHeaders(std::string_view contentType) {
  return {"Content-Type: " + std::string(contentType), "Cache-Control: no-cache"};
}

core::Status S3Target::beforeWrite() {
  // Workers that arrive while the gate is running wait for it, and all later callers get the
  // outcome it left. A refusal is therefore final for this target: the gate is not asked a second
  // time.
  std::call_once(gateOnce_, [this] {
    if (!gate_) return;
    if (auto s = gate_(); !s) gateFailed_ = s.error();
  });
  if (gateFailed_) return fail(*gateFailed_);
  return {};
}

core::Result<std::optional<std::string>> S3Target::readSmall(const std::string& key, std::int64_t limit) {
  return client_.get(prefix_ + key, limit);
}

core::Result<std::size_t> S3Target::storeObjects(const std::string& dir, const std::vector<core::File>& list) {
  std::set<std::string> live;
  if (live_ != nullptr) {
    // Lower-cased to match the form of the hashes in object keys, against which the list is
    // compared.
    for (const core::File& f : live_->Files) live.insert(core::lowerCase(f.SHA256));
  }
  std::vector<char> first(list.size(), 0);
  std::vector<std::size_t> unknown;  // first of their bytes, not the live release's
  {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Marks the first entry of each content. For hashes A, B, A the marks are 1, 1, 0, so A is
      // uploaded once, and the third entry only has its local file checked.
      first[i] = seen.insert(list[i].SHA256).second ? 1 : 0;
      if (first[i] != 0 && !live.contains(list[i].SHA256)) unknown.push_back(i);
    }
  }
  // The live release's objects were all there when it went live and no prune removes them. Of
  // the others, a few are asked for one by one; many, through one listing, and what it names
  // is asked for again, since a listing can name an object a prune has just deleted.
  std::vector<char> present(list.size(), 0);
  for (std::size_t i = 0; i < list.size(); ++i) present[i] = first[i] != 0 && live.contains(list[i].SHA256) ? 1 : 0;
  std::vector<std::size_t> asked;
  if (unknown.size() <= kAskRatherThanList) {
    asked = unknown;
  } else {
    auto existing = client_.list(prefix_ + "objects/");
    if (!existing) return fail(existing.error());
    std::map<std::string, std::int64_t> have;
    // Keys come back whole, with the prefix, and are looked up in that form below.
    for (const S3Object& o : *existing) have[o.key] = o.size;
    for (const std::size_t i : unknown) {
      const auto found = have.find(prefix_ + "objects/" + list[i].SHA256);
      // An object that is not listed, or is listed with another size, is left out here and so gets
      // uploaded without being asked for.
      if (found != have.end() && found->second == list[i].Size) asked.push_back(i);
    }
  }
  {
    std::vector<std::optional<Error>> headErrors(asked.size());
    core::Status ran = core::forEachParallel(asked.size(), [&](std::size_t k) {
      const core::File& f = list[asked[k]];
      auto size = client_.head(prefix_ + "objects/" + f.SHA256);
      if (!size) {
        headErrors[k] = size.error();
      } else if (*size && **size == f.Size) {
        // Each worker sets a different char. A vector<bool> would pack neighbours into one byte
        // and make these writes race.
        present[asked[k]] = 1;
      } else if (unknown.size() > kAskRatherThanList) {
        // Counted only when the names came from the listing; on the short path an absent object is
        // the ordinary case of a new file.
        ++listedButMissing_;
      }
    });
    if (!ran) return fail(ran.error());
    if (anyError(headErrors)) return fail(firstOrJoined(headErrors));
  }

  std::vector<std::optional<Error>> errors(list.size());
  std::vector<char> written(list.size(), 0);
  std::vector<std::optional<Multipart>> large(list.size());
  // An entry takes one of three ways: already stored or a duplicate, it only has its source
  // checked; small and new, it is sent in one PUT; large and new, it is hashed and its multipart
  // upload started, with the parts left for later.
  core::Status ran = core::forEachParallel(list.size(), [&](std::size_t i) {
    const core::File& f = list[i];
    const std::string rel = core::cleanRel(f.Path);
    const std::string source = dir + "/" + rel;
    const std::string key = prefix_ + "objects/" + f.SHA256;
    if (auto st = stopIfInterrupted(); !st) {
      errors[i] = st.error();
      return;
    }
    // Taken before the file is opened, so a change made during the read cannot be older than this
    // time.
    const auto readAt = std::chrono::system_clock::now();
    Source src;
    if (auto s = openSource(source, src); !s) {
      errors[i] = s.error();
      return;
    }
    // Nothing has to go up for this entry, so the local file need not even be read if the source
    // cache already knows it, in this very state, to have the manifest's hash.
    if ((first[i] == 0 || present[i] != 0) && src.size == f.Size && sources_ != nullptr &&
        sources_->holds(rel, src.info, f.SHA256)) {
      activity().step(1, f.Size);
      return;
    }
    if (first[i] == 0 || present[i] != 0 || src.size >= kMultipartFrom) {
      // Even an object that will not be sent is hashed, so a local file that differs from the
      // manifest still fails the publish. For a large one this also yields the part hashes and
      // proves the whole file before an upload is started.
      auto hashed = hashParts(src.fd, source, src.size);
      if (!hashed) {
        errors[i] = hashed.error();
      } else if (src.size != f.Size || hashed->first != f.SHA256) {
        errors[i] = notTheManifestsFile(source, src.size, hashed->first, f);
      } else if (first[i] == 0 || present[i] != 0) {
        if (sources_ != nullptr) sources_->record(rel, src.info, f.SHA256, readAt);
        activity().step(1, f.Size);
      } else if (dryRun_) {
        written[i] = 1;
        activity().step(1, f.Size);
        activity().wrote(f.Size);
      } else {
        core::faultPoint(core::FileOp::Create, shown("objects/" + f.SHA256));
        // Starting an upload already changes the store, so the gate comes first; its refusal is
        // folded into id to share the error path below.
        auto gate = beforeWrite();
        auto id = gate ? client_.startMultipart(key, s3ObjectHeaders()) : core::Result<std::string>(fail(gate.error()));
        if (!id) {
          errors[i] = id.error();
        } else {
          large[i] = Multipart{&f, source, key, *id, std::move(hashed->second), {}, rel, src.info, readAt};
          // Sized now so that the part workers can fill their slots in any order without the
          // vector growing under them.
          large[i]->etags.resize(large[i]->partHashes.size());
        }
      }
      return;
    }
    // A wrong size is enough to refuse a small file before reading it, hence "(not read)" in place
    // of a hash.
    if (src.size != f.Size) {
      errors[i] = notTheManifestsFile(source, src.size, "(not read)", f);
      return;
    }
    if (dryRun_) {
      // A dry run sends no body whose check could catch a wrong file, so the file is hashed here
      // to report the same mismatch.
      auto hashed = hashParts(src.fd, source, src.size);
      if (!hashed) {
        errors[i] = hashed.error();
      } else if (hashed->first != f.SHA256) {
        errors[i] = notTheManifestsFile(source, src.size, hashed->first, f);
      } else {
        written[i] = 1;
        activity().step(1, f.Size);
        activity().wrote(f.Size);
      }
      return;
    }
    // A small file is hashed while it is sent, in one read; if the hash is wrong the request is
    // abandoned and no object appears under that name.
    CheckedBody body(src.fd, 0, src.size, f.SHA256,
                     [&](const std::string& got) { return notTheManifestsFile(source, src.size, got, f); });
    core::faultPoint(core::FileOp::Create, shown("objects/" + f.SHA256));
    if (auto g = beforeWrite(); !g) {
      errors[i] = g.error();
      return;
    }
    if (auto s = client_.putFile(key, body.body, s3ObjectHeaders()); !s) {
      errors[i] = s.error();
      return;
    }
    written[i] = 1;
    // Recorded only once the PUT has succeeded, which means the bytes read did hash to f.SHA256.
    if (sources_ != nullptr) sources_->record(rel, src.info, f.SHA256, readAt);
    activity().step(1, f.Size);
    activity().wrote(f.Size);
  });
  if (!ran) return fail(ran.error());

  // The parts of every large object, all at once.
  struct Part {
    Multipart* upload;
    int number;
  };
  std::vector<Part> parts;
  for (auto& m : large) {
    if (!m) continue;
    // Parts of all files share one flat list, so a single huge file can keep every worker busy.
    // The pointers stay valid because large is not resized again.
    for (std::size_t p = 0; p < m->partHashes.size(); ++p) parts.push_back({&*m, static_cast<int>(p + 1)});
  }
  std::vector<std::optional<Error>> partErrors(parts.size());
  // After any error in the first pass no part is sent, but the code goes on, since uploads already
  // started must still be aborted below.
  if (!anyError(errors)) {
    ran = core::forEachParallel(parts.size(), [&](std::size_t i) {
      Multipart& m = *parts[i].upload;
      const int n = parts[i].number;
      Source src;
      if (auto s = openSource(m.source, src); !s) {
        partErrors[i] = s.error();
        return;
      }
      // Part 1 starts at 0 and part 3 after two full parts; the last part is cut to what remains
      // of the file.
      const std::int64_t offset = (n - 1) * kPartSize;
      const std::int64_t length = std::min(kPartSize, m.file->Size - offset);
      // The file is opened anew by its path for each part, so it may have changed since the first
      // pass; the hash taken then is what this part must still match.
      CheckedBody body(src.fd, offset, length, m.partHashes[n - 1],
                       [&](const std::string&) { return Error(quote(m.source) + " changed while it was published"); });
      auto etag = client_.uploadPart(m.key, m.uploadId, n, body.body);
      if (!etag) {
        partErrors[i] = etag.error();
        return;
      }
      m.etags[n - 1] = *etag;
      // Only bytes are counted here. The file itself is counted when its upload completes, or one
      // file would count once per part.
      activity().step(0, length);
      activity().writtenBytes += length;
    });
    if (!ran) return fail(ran.error());
  }
  // A failure in any file or part keeps every large upload from completing, not just its own.
  const bool partsFailed = anyError(errors) || anyError(partErrors);
  for (std::size_t i = 0; i < large.size(); ++i) {
    if (!large[i]) continue;
    Multipart& m = *large[i];
    if (!partsFailed) {
      // The object appears under its key only now, so readers cannot see one with parts missing.
      if (auto s = client_.completeMultipart(m.key, m.uploadId, m.etags); s) {
        written[i] = 1;
        if (sources_ != nullptr) sources_->record(m.rel, m.info, m.file->SHA256, m.readAt);
        // Raised alone because the bytes were already added part by part.
        ++activity().written;
        activity().step(1, 0);
        continue;
      } else {
        // No continue here: an upload that failed to complete goes on to the abort below.
        errors[i] = s.error();
      }
    }
    // Best effort: what stays is removed by the next prune.
    if (client_.abortMultipart(m.key, m.uploadId)) ++activity().uploadsAborted;
  }
  errors.insert(errors.end(), partErrors.begin(), partErrors.end());
  if (anyError(errors)) return fail(firstOrJoined(errors));
  std::size_t count = 0;
  // Counts objects, not list entries: duplicates and objects already there are left at 0, and a
  // dry run counts what it would have written.
  for (char w : written) count += w != 0 ? 1 : 0;
  return count;
}

core::Status S3Target::placeFiles(const std::string& channel, const std::vector<core::File>& list,
                                  const core::Release* live) {
  const std::string base = prefix_ + "files/" + channel + "/";
  // A path the live release has with the same bytes is already in place: the publish that made
  // it live placed it before the envelope went up, and prune never removes what the live
  // release lists. No listing is needed for that.
  std::map<std::string, std::string> liveHash;
  if (live != nullptr) {
    // Paths on both sides go through cleanRel, so two spellings of one path meet under the same
    // key.
    for (const core::File& f : live->Files) liveHash[core::cleanRel(f.Path)] = core::lowerCase(f.SHA256);
  }
  std::vector<std::optional<Error>> errors(list.size());
  core::Status ran = core::forEachParallel(list.size(), [&](std::size_t i) {
    const core::File& f = list[i];
    const std::string rel = core::cleanRel(f.Path);
    const std::string key = base + rel;
    if (auto st = stopIfInterrupted(); !st) {
      errors[i] = st.error();
      return;
    }
    // Counted before the checks below, so files that are already in place move the progress on
    // too.
    activity().step(1, 0);
    // Both path and hash must match: a known content at a new path, or new content at a known
    // path, is still copied.
    if (const auto l = liveHash.find(rel); l != liveHash.end() && l->second == f.SHA256) return;
    if (dryRun_) {
      activity().wrote(f.Size);
      return;
    }
    core::faultPoint(core::FileOp::Create, shown("files/" + channel + "/" + rel));
    if (auto g = beforeWrite(); !g) {
      errors[i] = g.error();
      return;
    }
    // The bytes stay within the store, so the object has to be there already. The headers are
    // replaced because a readable path may hold other bytes in the next release and must not
    // inherit the object's "immutable".
    if (auto s = client_.copy(prefix_ + "objects/" + f.SHA256, key, s3DocumentHeaders("application/octet-stream"));
        !s) {
      errors[i] = s.error();
    } else {
      activity().wrote(f.Size);
    }
  });
  if (!ran) return fail(ran.error());
  if (anyError(errors)) return fail(firstOrJoined(errors));
  return {};
}

core::Result<std::map<std::string, std::int64_t>> S3Target::listStored(const std::string& folder) {
  const std::string below = prefix_ + folder + "/";
  auto listed = client_.list(below);
  if (!listed) return fail(listed.error());
  std::map<std::string, std::int64_t> names;
  // Names are given relative to the folder: with prefix "live/" and folder "x", key "live/x/ab"
  // becomes "ab". The cut is in range since every listed key starts with below.
  for (const S3Object& o : *listed) names.emplace(o.key.substr(below.size()), o.size);
  return names;
}

core::Result<std::vector<std::size_t>> S3Target::missingOf(const std::string& folder,
                                                           const std::vector<StoredName>& names) {
  std::vector<std::optional<Error>> errors(names.size());
  std::vector<char> missing(names.size(), 0);
  core::Status ran = core::forEachParallel(names.size(), [&](std::size_t i) {
    auto size = client_.head(prefix_ + folder + "/" + names[i].name);
    if (!size) {
      // A request that failed says nothing about the object, so it fails the whole call and does
      // not count as missing.
      errors[i] = size.error();
    } else if (!*size || **size < names[i].minSize || **size > names[i].maxSize) {
      missing[i] = 1;
    }
  });
  if (!ran) return fail(ran.error());
  if (anyError(errors)) return fail(firstOrJoined(errors));
  std::vector<std::size_t> out;
  // Gathered after the workers have ended, so the indexes come out in ascending order whichever
  // answer arrived first.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (missing[i] != 0) out.push_back(i);
  }
  listedButMissing_ += out.size();
  return out;
}

core::Status S3Target::putStored(const std::string& folder, const std::string& name,
                                 std::span<const std::uint8_t> bytes) {
  const std::string key = folder + "/" + name;
  if (dryRun_) {
    // A dry run still counts the bytes, to report what a real one would send.
    activity().wrote(static_cast<std::int64_t>(bytes.size()));
    return {};
  }
  core::faultPoint(core::FileOp::Create, shown(key));
  if (auto g = beforeWrite(); !g) return g;
  // A PUT is whole or nothing on the store: nobody sees a piece half written.
  if (auto st = client_.put(prefix_ + key, core::asText(bytes), s3ObjectHeaders()); !st) return st;
  activity().wrote(static_cast<std::int64_t>(bytes.size()));
  return {};
}

core::Status S3Target::writeSmall(const std::string& key, std::string_view text) {
  // Unlike putStored, a dry run counts nothing here.
  if (dryRun_) return {};
  core::faultPoint(core::FileOp::Create, shown(key));
  if (auto g = beforeWrite(); !g) return g;
  // Sent with the document headers, not the object ones, because the same key is written again
  // with new text.
  if (auto st = client_.put(prefix_ + key, text, s3DocumentHeaders("application/json")); !st) return st;
  activity().wrote(static_cast<std::int64_t>(text.size()));
  return {};
}

}  // namespace vy::sign
