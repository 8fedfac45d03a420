// The error kinds that callers and users must tell apart. Each is one fixed value;
// operations wrap them with detail and callers test them with is().
#pragma once

#include "launcher/core/errors/error.h"

namespace vy::core {

inline const Error ErrTampered = newKind("a critical file does not match the signed release");
inline const Error ErrForeignFiles = newKind("files that are not part of the game were found in its folder");
inline const Error ErrTooManyForeign =
    newKind("too many files that are not part of the game in its folder to move or delete them automatically");
inline const Error ErrNotInstall = newKind("this folder is not marked as the game's install");
inline const Error ErrBadSignature = newKind("release signature does not verify");
inline const Error ErrUntrustedKey = newKind("release signed by a key this launcher does not trust");
inline const Error ErrNoSignature = newKind("release has no signature");
inline const Error ErrMalformedRelease = newKind("release document is malformed");
inline const Error ErrDowngrade = newKind("release sequence is older than one already accepted");
inline const Error ErrLauncherTooOld = newKind("this launcher is too old for the current release");
inline const Error ErrWrongChannel = newKind("release is for a different channel");
inline const Error ErrNoSafeRoot = newKind("no safe folder to install the game in");
inline const Error ErrNoTrustedKeys =
    newKind("this launcher ships no trusted signing keys; it was not built for release");
inline const Error ErrNoInstallDir = newKind("no install directory configured");
inline const Error ErrNoContentKeys = newKind("this launcher has no trusted content keys");
inline const Error ErrContentExpired = newKind("launcher content has expired");
inline const Error ErrContentNoSignature = newKind("launcher content has no signature");
inline const Error ErrContentMalformed = newKind("launcher content is malformed");
inline const Error ErrContentUntrustedKey = newKind("launcher content is signed by an untrusted key");
inline const Error ErrContentBadSignature = newKind("launcher content signature does not verify");
// A key that the realm's root-signed key document revoked signed the release or the content.
inline const Error ErrRevokedKey = newKind("release signed by a key the realm has revoked");
inline const Error ErrContentRevokedKey = newKind("launcher content is signed by a revoked key");
// A key document that is malformed or lacks the root signatures it needs.
inline const Error ErrBadKeyDocument = newKind("key document does not verify");
// The server has no key document (404): the realm publishes none, which is no warning.
inline const Error ErrNoKeyDocument = newKind("no key document published");
inline const Error ErrCancelled = newKind("the update was cancelled");
inline const Error ErrFolderBusy = newKind("another launcher is using this game folder");
// The release could not be fetched because no base URL answered: refused, not resolved, timed
// out, stalled or dropped on every one. Carried beside the failure's own text, never shown.
// Delta updates: an index document or a stored piece that does not hold what it must. Callers
// fall back to fetching the whole file.
inline const Error ErrBadPieceIndex = newKind("piece index is invalid");
inline const Error ErrBadPiece = newKind("piece does not match its record");
inline const Error ErrUnreachable = newKind("no server of the realm could be reached");

}  // namespace vy::core
