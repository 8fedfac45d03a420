// The engine: the one object through which the front ends act on the game folder. Built
// once per run; it holds no lock of its own. Fetch, check and update run on one thread at a
// time; launcher content may load on another thread at the same time (the state locks itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/content/launcher_content.h"
#include "launcher/core/engine/engine_config.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/net/client.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/release.h"
#include "launcher/core/release/state.h"
#include "launcher/core/release/trust.h"
#include "launcher/core/source/asset_source.h"
#include "launcher/core/store/folder_scan.h"
#include "launcher/core/store/plan.h"
#include "launcher/core/store/progress.h"

namespace vy::core {

// The launcher's own version; a release's min_launcher is compared with it.
inline constexpr std::int64_t LauncherVersion = 2;

// What a launch measures besides the foreign files: the program it starts, or also every
// file of the release that is a program (executable, or of an executable type), each read
// whole without the hash cache.
enum class LaunchChecks { Program, EveryProgram };

// What a check or an update did. (The name Result is the error-carrying result type.)
struct EngineResult {
  ::vy::core::Release Release;
  std::optional<::vy::core::Plan> Plan;  // absent after a self-update
  int Updated = 0;
  std::int64_t BytesMoved = 0;
  // What came over the network for the installed files (pieces as stored, retries included):
  // less than BytesMoved when the folder already held part of them.
  std::int64_t BytesFetched = 0;
  bool UpToDate = false;
  bool Expired = false;
  std::vector<std::string> Quarantined;
  std::string QuarantineDir;
  bool SelfUpdated = false;
};

struct ContentResult {
  LauncherContent Manifest;
  Bytes Hero;  // exactly as signed; empty when absent or unavailable
  bool Cached = false;
};

// Settings that only tests set.
struct EngineOptions {
  ClientOptions Client;
  // The operating system's effects (the clock above all); the real one when null.
  Environment* Env = nullptr;
  // When set, used instead of building asset clients from the configuration.
  std::unique_ptr<assetSource> Source;
  std::unique_ptr<assetSource> ContentSource;  // needs a content channel and content keys too
};

class Engine {
 public:
  // Fails with ErrNoInstallDir, ErrNoTrustedKeys or the asset client's construction error.
  [[nodiscard]] static Result<std::unique_ptr<Engine>> NewEngine(const Trust& trust, Config config,
                                                                 EngineOptions options = {});

  // The current release of the configured channel after every check. For ErrLauncherTooOld
  // the release is also stored in *releaseWhenTooOld (when given), for the self-update.
  // With root keys the realm's key document is brought up to date first (refreshKeys); its
  // warnings go to progress.
  [[nodiscard]] Result<::vy::core::Release> Fetch(::vy::core::Release* releaseWhenTooOld = nullptr,
                                                  Progress* progress = nullptr);
  // Fetch, then plan; changes no game file.
  [[nodiscard]] Result<EngineResult> Check(Progress* progress = nullptr);
  // The plan for a release, with the expiry warning; use Remeasure hashes every file anew. The
  // release becomes the result's (moved, never copied: a large release is large); scan is a
  // walk of the game folder taken for this plan (BuildPlan). What the folder already holds of
  // the files to download is found too (store/local_sources.h); stop ends that search early,
  // which only costs downloads. previous: the verified saved release when the caller has read
  // it (none: a copy of this one, or none usable); null reads it here when needed.
  [[nodiscard]] EngineResult planFor(::vy::core::Release release, Progress* progress = nullptr,
                                     CacheUse use = CacheUse::Trust, std::stop_token stop = {},
                                     const std::optional<::vy::core::Release>* previous = nullptr,
                                     const folderScan* scan = nullptr);

  // The whole update of the game folder to the current release (update.cpp), holding the
  // folder's lock from the marker check on (folder_lock.h; the wait is Config::LockWait).
  // Cancellation through stop ends the wait for the lock, the launcher's own download and,
  // during the game's files, every download in flight and their retry pauses, at once
  // (ErrCancelled); the files installed before stay. use Remeasure is the repair: every file
  // is measured from disk, not from the hash cache, so one that changed behind the cache's
  // back is downloaded again.
  [[nodiscard]] Result<EngineResult> Update(std::stop_token stop, Progress* progress = nullptr,
                                            CacheUse use = CacheUse::Trust);
  // Replaces the running launcher when the release lists it with other bytes
  // (update_self.cpp): a result when it did, an error when that failed, nullopt when there
  // was nothing to replace. A stop ends its download at once, as cancelled.
  // scan: a walk of the game folder, which tells where a release path is no link.
  [[nodiscard]] Result<std::optional<EngineResult>> updateSelf(const ::vy::core::Release& release, Progress& progress,
                                                               std::stop_token stop = {},
                                                               const folderScan* scan = nullptr);
  // Writes the remembered envelope as the saved release copy (save_release.cpp), unless the
  // copy already holds exactly its bytes (with permission 0644).
  [[nodiscard]] Status saveRelease();
  // Whether the saved release copy holds exactly the remembered envelope's bytes: then it
  // is the release of the last fetch, already verified, and needs no reading back.
  [[nodiscard]] bool savedReleaseIsCurrent() const;
  // Reinstalls the release's file named by path (repair.cpp).
  [[nodiscard]] Status Repair(const ::vy::core::Release& release, std::string_view path);
  // Starts the release's game program after the last checks (launch.cpp), holding the
  // folder's lock until the game runs; waiting for it is told through progress and ends on
  // stop, like the update's. checks: EveryProgram also measures every program file of the
  // release, as an offline start must (no update could have repaired one).
  [[nodiscard]] Status Launch(const ::vy::core::Release& release, std::stop_token stop = {},
                              Progress* progress = nullptr, LaunchChecks checks = LaunchChecks::Program);

  // Launcher content: remote, else the re-verified cache.
  [[nodiscard]] Result<ContentResult> LoadLauncherContent();
  [[nodiscard]] std::string contentAssetCachePath(std::string_view path, std::int64_t size,
                                                  std::string_view sha256) const;
  [[nodiscard]] Result<ContentEnvelope> readContentCache() const;
  [[nodiscard]] Status writeContentCache(const ContentEnvelope& envelope) const;

  // The release and content keys in force: the built-in ones, changed by the realm's key
  // document once one was accepted (key_document_loader.cpp). A snapshot, safe to keep while
  // another thread refreshes.
  [[nodiscard]] std::shared_ptr<const Trust> keysInForce() const;
  // Without root keys, nothing. Otherwise the newest valid key document, fetched or cached,
  // at or above the one accepted before, becomes the keys in force: accepted, cached in
  // KeysPath(), and every watermark that a key it revokes raised returns to its recovery
  // value. An unreachable or refused document leaves the cached one (or the built-in keys
  // when none was ever accepted) in force and is no error; only a document accepted before
  // that can be neither fetched nor read back fails.
  [[nodiscard]] Status refreshKeys(Progress& progress);
  [[nodiscard]] std::string KeysPath() const;
  // refreshKeys unless one already ran, with its warnings dropped (the content thread has no
  // progress to tell).
  [[nodiscard]] Status loadKeysOnce();

  [[nodiscard]] std::string ReleasePath() const;
  [[nodiscard]] const std::string& InstallRoot() const { return cfg_.InstallRoot; }
  [[nodiscard]] const Config& config() const { return cfg_; }
  [[nodiscard]] const Trust& trust() const { return trust_; }
  [[nodiscard]] State& state() { return *state_; }
  [[nodiscard]] Environment& environment() { return env_; }
  [[nodiscard]] assetSource& client() { return *client_; }
  [[nodiscard]] bool hasContentClient() const { return contentClient_ != nullptr; }
  // The envelope of the last fetch that passed every check, exactly as fetched.
  [[nodiscard]] const std::optional<Envelope>& envelope() const { return envelope_; }

 private:
  Engine(Config cfg, const Trust& trust, Environment& env, std::unique_ptr<State> state,
         std::unique_ptr<assetSource> client);

  [[nodiscard]] Result<ContentResult> acceptContent(const ContentEnvelope& envelope, bool cached);
  // refreshKeys with refreshMu_ held.
  [[nodiscard]] Status refreshKeysLocked(Progress& progress);
  [[nodiscard]] Result<Bytes> loadContentAsset(std::string_view path, std::int64_t size, std::string_view sha256,
                                               bool cachedOnly);

  Config cfg_;
  Trust trust_;
  Environment& env_;
  std::unique_ptr<State> state_;
  std::unique_ptr<assetSource> client_;
  std::unique_ptr<assetSource> contentClient_;
  std::optional<Envelope> envelope_;
  // refreshMu_ serialises refreshes (held across the fetch); keysMu_ guards inForce_ and
  // keysLoaded_ only, so that a reader never waits for the network.
  std::mutex refreshMu_;
  mutable std::mutex keysMu_;
  std::shared_ptr<const Trust> inForce_;
  bool keysLoaded_ = false;
};

// Whether bytes are exactly the signed asset: the size, and the lower-case hex SHA-256
// compared byte for byte with the signed text.
[[nodiscard]] bool contentAssetMatches(ByteView bytes, std::string_view path, std::int64_t size,
                                       std::string_view sha256);

}  // namespace vy::core
