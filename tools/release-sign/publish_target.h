// Where a release is published: a folder for a static web server or a bucket of an object
// store. publishRelease takes every step in the same order on either; a target only knows how
// to read and write. Keys are relative: "objects/<sha256>", "files/<channel>/<path>",
// "history/<channel>/<sequence>.json", "v1/<channel>/release", and for delta updates
// "chunks/<sha256>" and "indexes/<sha256>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"

namespace vy::sign {

class SourceCache;

class PublishTarget {
 public:
  virtual ~PublishTarget() = default;

  // A dry run reads and checks everything as a publish would, and counts what it would write,
  // but writes nothing at all (not even a folder).
  void setDryRun(bool on) { dryRun_ = on; }
  [[nodiscard]] bool dryRun() const { return dryRun_; }
  // The release live before this publish, if any. What it needs was confirmed before it went
  // live and no prune removes it, so a listing that names it is believed; anything else a
  // listing names is asked for (missingOf), since listings can lag behind a prune's deletes.
  void setLiveRelease(const core::Release* live) { live_ = live; }
  [[nodiscard]] const core::Release* liveRelease() const { return live_; }
  // What earlier publishes found the source files to hold: a file it vouches for whose object
  // is there is not read again. None: every file is read.
  void setSourceCache(SourceCache* sources) { sources_ = sources; }

  // The key as messages name it ("OUT/v1/c/release", "s3://bucket/prefix/v1/c/release").
  [[nodiscard]] virtual std::string shown(const std::string& key) const = 0;
  // A small published document, or none when there is none.
  [[nodiscard]] virtual core::Result<std::optional<std::string>> readSmall(const std::string& key,
                                                                           std::int64_t limit) = 0;
  // objects/<sha256> of every file, read from dir. An object that exists is not written again,
  // but its source is still read and checked against the manifest, so a stale manifest never
  // goes live. Files are distinct paths with lower-case digests. Returns how many were written.
  [[nodiscard]] virtual core::Result<std::size_t> storeObjects(const std::string& dir,
                                                               const std::vector<core::File>& files) = 0;
  // files/<channel>/<path> of every file becomes its object's bytes; live is the release that is
  // live now, if any.
  [[nodiscard]] virtual core::Status placeFiles(const std::string& channel, const std::vector<core::File>& files,
                                                const core::Release* live) = 0;
  // A whole small document, replaced at once.
  [[nodiscard]] virtual core::Status writeSmall(const std::string& key, std::string_view text) = 0;

  // Immutable documents named by their digest in one folder of the tree ("chunks", "indexes"):
  // the names there with their sizes; none when the folder does not exist.
  [[nodiscard]] virtual core::Result<std::map<std::string, std::int64_t>> listStored(const std::string& folder) = 0;
  // folder/name becomes bytes, at the latest when syncStored(folder) returns, and complete
  // before the name appears. Safe to call from several threads at once.
  [[nodiscard]] virtual core::Status putStored(const std::string& folder, const std::string& name,
                                               std::span<const std::uint8_t> bytes) = 0;
  // Everything put into folder so far is there under its name and stays across a crash once
  // this returns.
  [[nodiscard]] virtual core::Status syncStored(const std::string& folder) = 0;

  // Of names that listStored(folder) gave, the positions of those that are not there now with a
  // size from minSize to maxSize: a store's listing can lag behind its deletes, and what a
  // release needs must be there before it goes live. Safe to call from several threads at once.
  struct StoredName {
    std::string name;
    std::int64_t minSize = 0, maxSize = 0;
  };
  [[nodiscard]] virtual core::Result<std::vector<std::size_t>> missingOf(const std::string& folder,
                                                                         const std::vector<StoredName>& names) = 0;

  // What prune judges: the names below folder, never through a link, in name order, with what
  // stands there. A folder names its subfolders (and with deep, what is in them, up to 64
  // levels, each folder just before its contents); a store names every key below folder/ as
  // a file. None when there is nothing: no such folder, or no key.
  enum class Kind { File, Folder, Link, Other };
  struct Listed {
    std::string name;  // below folder, "/" between levels
    std::int64_t size = 0;
    Kind kind = Kind::File;
  };
  [[nodiscard]] virtual core::Result<std::optional<std::vector<Listed>>> listBelow(const std::string& folder,
                                                                                   bool deep) = 0;
  // The bytes of a listed file (at most limit), never through a link; one that is gone is an error.
  [[nodiscard]] virtual core::Result<std::string> readListed(const std::string& key, std::int64_t limit) = 0;
  // Removes a listed file (never a folder, never what a link leads to). Safe to call from several
  // threads at once.
  [[nodiscard]] virtual core::Status removeListed(const std::string& key) = 0;

 protected:
  bool dryRun_ = false;
  const core::Release* live_ = nullptr;
  SourceCache* sources_ = nullptr;
};

}  // namespace vy::sign
