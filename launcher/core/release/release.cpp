#include "launcher/core/release/release.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/json_fields.h"

namespace vy::core {

using namespace jsonf;

namespace {

// A null element of "files" is a zero File, as a null field is a zero value.
void readFile(const json& v, File& f) {
  if (v.is_null()) return;
  requireObject(v);
  readText(v, "path", f.Path);
  readSigned(v, "size", f.Size);
  readText(v, "sha256", f.SHA256);
  readBool(v, "critical", f.Critical);
  readBool(v, "executable", f.Executable);
  if (const json* c = field(v, "chunks")) {
    requireObject(*c);
    ChunkRef ref;
    readText(*c, "sha256", ref.SHA256);
    readSigned(*c, "size", ref.Size);
    f.Chunks = std::move(ref);
  }
}

void readLaunch(const json& obj, Launch& l) {
  const json* v = field(obj, "launch");
  if (!v) return;
  requireObject(*v);
  readText(*v, "exe", l.Exe);
  readArray(*v, "args", [&](const json& a) { l.Args.push_back(a.is_null() ? std::string() : a.get<std::string>()); });
  readText(*v, "cwd", l.Cwd);
}

}  // namespace

std::vector<File> Release::Critical() const {
  std::vector<File> out;
  for (const File& f : Files) {
    if (f.Critical) out.push_back(f);
  }
  return out;
}

Result<Release> decodeRelease(std::string_view text) {
  // The files become records as the parser finishes each one, so a release of many files is
  // never held as a whole document. The first failing file is remembered and reported where
  // reading the whole document would have reported it: after the fields before "files".
  std::vector<File> files;
  std::optional<std::string> filesError;
  const StreamedArray stream{"files",
                             [&] {
                               files.clear();
                               filesError.reset();
                             },
                             [&](const json& v) {
                               if (filesError) return;
                               try {
                                 readFile(v, files.emplace_back());
                               } catch (const json::exception& e) {
                                 filesError = e.what();
                               } catch (const RangeError& e) {
                                 filesError = e.text;
                               }
                             }};
  return decodeDocument<Release>(
      text,
      [&](const json& doc, Release& r) {
        readText(doc, "channel", r.Channel);
        readUnsigned(doc, "sequence", r.Sequence);
        readText(doc, "version", r.Version);
        readTime(doc, "issued", r.Issued);
        readSigned(doc, "min_launcher", r.MinLauncher);
        readTime(doc, "valid_until", r.ValidUntil);
        if (const json* v = field(doc, "files"); v != nullptr && v->is_array()) {
          if (filesError) throw RangeError{*filesError};
          r.Files = std::move(files);
        } else {
          readArray(doc, "files", [&](const json& f) { readFile(f, r.Files.emplace_back()); });
        }
        readLaunch(doc, r.Launch);
        readText(doc, "notes", r.Notes);
      },
      &stream);
}

Result<Release> decodeValidRelease(std::string_view text) {
  auto release = decodeRelease(text);
  if (!release) return fail(wrap(ErrMalformedRelease, release.error().text()));
  if (auto st = validate(*release); !st) return fail(st.error());
  return release;
}

nlohmann::json fileToJson(const File& f) {
  json jf = {{"path", f.Path}, {"size", f.Size}, {"sha256", f.SHA256}};
  if (f.Critical) jf["critical"] = true;
  if (f.Executable) jf["executable"] = true;
  if (f.Chunks) jf["chunks"] = {{"sha256", f.Chunks->SHA256}, {"size", f.Chunks->Size}};
  return jf;
}

nlohmann::json releaseToJson(const Release& r) {
  json files = json::array();
  for (const File& f : r.Files) files.push_back(fileToJson(f));
  json launch = {{"exe", r.Launch.Exe}};
  if (!r.Launch.Args.empty()) launch["args"] = r.Launch.Args;
  if (!r.Launch.Cwd.empty()) launch["cwd"] = r.Launch.Cwd;

  json out = {{"channel", r.Channel},
              {"sequence", r.Sequence},
              {"version", r.Version},
              {"files", std::move(files)},
              {"launch", std::move(launch)}};
  if (!r.Issued.isZero()) out["issued"] = r.Issued.text();
  if (r.MinLauncher != 0) out["min_launcher"] = r.MinLauncher;
  if (!r.ValidUntil.isZero()) out["valid_until"] = r.ValidUntil.text();
  if (!r.Notes.empty()) out["notes"] = r.Notes;
  return out;
}

}  // namespace vy::core
