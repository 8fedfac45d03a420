// The commands of the realm's offline root: root-keygen, and keys draft / sign / publish, which
// write a key document, sign it with one root key at a time (the root keys can stay on
// separate offline machines) and combine the signatures into the published document.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace vy::sign {

// args are those after the command word; each returns the exit status.
int rootKeygenCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int keysCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace vy::sign
