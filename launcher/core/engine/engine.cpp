#include "launcher/core/engine/engine.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/engine/human_bytes.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/net/client.h"
#include "launcher/core/release/distinct_paths.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/dropped_files.h"
#include "launcher/core/store/local_sources.h"
#include "launcher/core/store/path_limits.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{60};

std::string isoDate(Timestamp::TimePoint local) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(local)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// A file that cannot live in this folder (its path or a name past the system's limits) is a
// problem of the plan, with that reason: an update refuses such a release before planning, a
// check reports it beside the rest.
void notePathLimits(const std::string& root, const Release& release, Plan& plan) {
  if (checkPathLimits(root, release)) return;
  std::set<std::string> downloading;
  for (const File& f : plan.Download) downloading.insert(f.Path);
  std::map<std::string, std::string> earlier;
  for (PlanError& e : plan.Errors) earlier.emplace(e.Path, std::move(e.Err));
  std::vector<PlanError> errors;
  for (const File& f : release.Files) {
    std::optional<std::string> problem = pathLimitProblem(root, f);
    if (problem && downloading.contains(f.Path)) {
      errors.push_back({f.Path, std::move(*problem)});
    } else if (auto it = earlier.find(f.Path); it != earlier.end()) {
      errors.push_back({f.Path, std::move(it->second)});
    }
  }
  plan.Errors = std::move(errors);
}

}  // namespace

Engine::Engine(Config cfg, const Trust& trust, Environment& env, std::unique_ptr<State> state,
               std::unique_ptr<assetSource> client)
    : cfg_(std::move(cfg)),
      trust_(trust),
      env_(env),
      state_(std::move(state)),
      client_(std::move(client)),
      inForce_(std::make_shared<const Trust>(trust)) {}

Result<std::unique_ptr<Engine>> Engine::NewEngine(const Trust& trust, Config cfg, EngineOptions options) {
  if (cfg.InstallRoot.empty()) return fail(ErrNoInstallDir);
  if (trust.Keys.empty()) return fail(ErrNoTrustedKeys);
  if (cfg.Timeout.count() == 0) cfg.Timeout = kDefaultTimeout;
  if (cfg.StatePath.empty()) cfg.StatePath = joinInstall(cfg.InstallRoot, kStateName);
  if (cfg.ContentCache.empty()) cfg.ContentCache = joinInstall(cfg.InstallRoot, kContentCacheName);

  std::unique_ptr<assetSource> source = std::move(options.Source);
  if (!source) {
    auto client = Client::NewClient(cfg.AssetURL, cfg.MirrorURLs, cfg.Channel, trust.Pins, cfg.Timeout, options.Client);
    if (!client) return fail(client.error());
    source = std::move(*client);
  }
  auto state = OpenState(cfg.StatePath, cfg.InstallRoot);
  Environment& env = options.Env != nullptr ? *options.Env : realEnvironment();
  std::unique_ptr<Engine> engine(new Engine(cfg, trust, env, std::move(state), std::move(source)));

  if (!cfg.ContentChannel.empty() && !trust.ContentKeys.empty()) {
    if (options.ContentSource) {
      engine->contentClient_ = std::move(options.ContentSource);
    } else {
      auto content =
          Client::NewClient(cfg.AssetURL, cfg.MirrorURLs, cfg.ContentChannel, trust.Pins, cfg.Timeout, options.Client);
      if (!content) return fail(content.error());
      engine->contentClient_ = std::move(*content);
    }
  }
  return engine;
}

std::string Engine::ReleasePath() const { return joinInstall(cfg_.InstallRoot, kSavedReleaseName); }

Result<Release> Engine::Fetch(Release* releaseWhenTooOld, Progress* progress) {
  if (Status s = refreshKeys(progress != nullptr ? *progress : nopProgress()); !s) return fail(s.error());
  auto envelope = client_->FetchRelease();
  if (!envelope) return fail(envelope.error());
  const std::shared_ptr<const Trust> keys = keysInForce();
  // Before the key is looked up: a revoked key is not merely unknown, and the player is told so.
  if (keys->Revoked.contains(envelope->KeyID)) {
    return fail(wrapAs(ErrRevokedKey, ErrRevokedKey.text() + " (key_id " + quote(envelope->KeyID) + ")"));
  }
  auto release = envelope->Verify(keys->Keys);
  if (!release) return fail(release.error());

  if (!slashEqual(release->Channel, cfg_.Channel)) {
    return fail(wrap(ErrWrongChannel,
                     fmt::format("asked for {}, release is for {}", quote(cfg_.Channel), quote(release->Channel))));
  }
  // Acceptance records the channel as the release writes it, but the check above lets any
  // spelling through, so an older release must not slip past under another spelling.
  const std::uint64_t accepted = state_->HighestAcceptedFor("", release->Channel);
  if (release->Sequence < accepted) {
    return fail(wrap(ErrDowngrade, fmt::format("release #{}, already accepted #{}", release->Sequence, accepted)));
  }
  if (release->MinLauncher > LauncherVersion) {
    Error err = wrap(ErrLauncherTooOld,
                     fmt::format("release needs launcher v{}, this is v{}", release->MinLauncher, LauncherVersion));
    if (releaseWhenTooOld != nullptr) *releaseWhenTooOld = std::move(*release);
    return fail(std::move(err));
  }
  // Two paths that differ only in letter case or Unicode form are one file on macOS, and one
  // hash-cache entry everywhere: such a release would be downloaded again on every update.
  if (Status s = distinctPaths(release->Files); !s) return fail(wrap(ErrMalformedRelease, s.error().text()));
  envelope_ = std::move(*envelope);
  return release;
}

Result<EngineResult> Engine::Check(Progress* progress) {
  Progress& p = progress != nullptr ? *progress : nopProgress();
  p.Stage(Stage::Checking);
  auto release = Fetch(nullptr, &p);
  if (!release) return fail(release.error());
  return planFor(std::move(*release), &p);
}

EngineResult Engine::planFor(Release release, Progress* progress, CacheUse use, std::stop_token stop,
                             const std::optional<Release>* previous, const folderScan* scan) {
  Progress& p = progress != nullptr ? *progress : nopProgress();
  EngineResult result;
  result.Release = std::move(release);
  result.Plan = BuildPlan(cfg_.InstallRoot, result.Release, &p, use, scan);
  notePathLimits(cfg_.InstallRoot, result.Release, *result.Plan);
  if (result.Plan->NeedsUpdate()) {
    // The release the folder was last updated to names the files this one may have renamed;
    // a saved copy of this very release names none.
    std::optional<Release> read;
    if (previous == nullptr && !savedReleaseIsCurrent())
      read = previousRelease(cfg_.InstallRoot, keysInForce().get(), cfg_.Channel);
    const std::optional<Release>& last = previous != nullptr ? *previous : read;
    findLocalSources(cfg_.InstallRoot, result.Release, last ? &last->Files : nullptr, *result.Plan, *client_,
                     std::move(stop));
  }
  p.Plan(*result.Plan);
  result.UpToDate = !result.Plan->NeedsUpdate();
  const Release& planned = result.Release;
  if (!planned.ValidUntil.isZero() && env_.now() > planned.ValidUntil.utc()) {
    result.Expired = true;
    p.Message(fmt::format(
        "warning: release #{} was due to be replaced by {}; the server may be out of date or your connection held back",
        planned.Sequence, isoDate(planned.ValidUntil.local())));
  }
  return result;
}

}  // namespace vy::core
